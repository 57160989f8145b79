// When a lost link is opened again; see reconnect_policy.h.
#include "reconnect_policy.h"

#include <stdio.h>

#include "result_text.h"

namespace {

const auto kQuietTellEvery = std::chrono::seconds(60);

std::string waitText(long long ms) {
    if (ms == 0) return "now";
    char text[32];
    snprintf(text, sizeof text, "in %g s", static_cast<double>(ms) / 1000.0);
    return text;
}

}  // namespace

ReconnectPolicy::ReconnectPolicy(long long longestWaitMs)
    : longestWaitMs_(longestWaitMs < kFirstReopenWaitMs ? kFirstReopenWaitMs : longestWaitMs) {}

long long ReconnectPolicy::waitBefore(int attempt) const {
    if (attempt == 0) return 0;
    long long wait = kFirstReopenWaitMs;
    for (int i = 1; i < attempt && wait < longestWaitMs_; ++i) wait *= 2;
    return wait < longestWaitMs_ ? wait : longestWaitMs_;
}

bool ReconnectPolicy::recordExchange(PlcResult result) {
    if (result == PLC_OK) {
        attempts_ = 0;
        timeoutsInARow_ = 0;
        return false;
    }
    timeoutsInARow_ = result == PLC_TIMEOUT ? timeoutsInARow_ + 1 : 0;
    if (result != PLC_DISCONNECTED && timeoutsInARow_ < kTimeoutsBeforeReopen) return false;
    timeoutsInARow_ = 0;
    down_ = true;
    nextAttempt_ = Clock::now() + std::chrono::milliseconds(waitBefore(attempts_));
    lastTold_ = Clock::time_point();
    return true;
}

void ReconnectPolicy::recordOpen(PlcResult result) {
    ++attempts_;
    down_ = result != PLC_OK;
    if (down_) nextAttempt_ = Clock::now() + std::chrono::milliseconds(waitBefore(attempts_));
}

bool ReconnectPolicy::tellFailure() {
    auto now = Clock::now();
    bool growing = waitBefore(attempts_) < longestWaitMs_ || waitBefore(attempts_ - 1) < longestWaitMs_;
    if (!growing && now - lastTold_ < kQuietTellEvery) return false;
    lastTold_ = now;
    return true;
}

void giveUpCell(ToolContext* ctx, const ReconnectPolicy& policy, PlcResult result, const char* tool) {
    if (ctx->cellOpen) {
        ctx->lib->quelvoPlc_close(ctx->handle);
        ctx->cellOpen = false;
    }
    fprintf(stderr, "quelvoctl: %s: the link to %s is lost (%s); reopening %s (attempt %d)\n", tool,
            ctx->address.c_str(), resultName(result), waitText(policy.nextWaitMs()).c_str(), policy.attempts() + 1);
    fflush(stderr);
}

PlcResult reopenCell(ToolContext* ctx, ReconnectPolicy* policy, const char* tool) {
    if (ctx->cellOpen) {
        ctx->lib->quelvoPlc_close(ctx->handle);
        ctx->cellOpen = false;
    }
    PlcHandle handle = 0;
    PlcResult opened = ctx->lib->quelvoPlc_open(&handle, ctx->kind->type, ctx->address.c_str());
    policy->recordOpen(opened);
    if (opened == PLC_OK) {
        ctx->handle = handle;
        ctx->cellOpen = true;
        fprintf(stderr, "quelvoctl: %s: reopened %s (attempt %d)\n", tool, ctx->address.c_str(), policy->attempts());
    } else if (policy->tellFailure()) {
        fprintf(stderr, "quelvoctl: %s: reopening %s failed (attempt %d): %s; next try %s\n", tool,
                ctx->address.c_str(), policy->attempts(), describeResult(opened).c_str(),
                waitText(policy->nextWaitMs()).c_str());
    }
    fflush(stderr);
    return opened;
}
