// quelvoctl watch: one poll an interval, a line for the first reading, each
// change and each new failure; --reopen opens a lost link again.
#include "watch.h"

#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <string>
#include <thread>

#include "clock_text.h"
#include "json_text.h"
#include "reconnect_policy.h"
#include "result_text.h"

namespace {

// The handler does nothing but set this flag, because little else may be done inside a signal
// handler. The loops below test it and wind down by themselves.
volatile sig_atomic_t stopRequested = 0;
void requestStop(int) { stopRequested = 1; }

// Sleeps in 20 ms slices so that a stop request ends even a long wait within about one slice. A
// zero or negative ms returns at once.
void sleepInterruptibly(long long ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stopRequested && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// One line of watch: the first poll, a change, or a failure that differs from the last.
void printWatchLine(const ToolContext& ctx, const PlcStatus* last, const PlcStatus& now) {
    FILE* out = resultOut();
    if (ctx.json) {
        Json changes = Json::array();
        // Without an earlier reading the loop does not run, so the first JSON line carries an
        // empty changes array, not a missing key.
        for (int i = 0; last && i < kFlagCount; ++i) {
            if (flagOf(*last, i) == flagOf(now, i)) continue;
            Json change = {{"flag", "status" + std::to_string(i)},
                           {"label", flagLabel(ctx.labels, i)},
                           {"from", flagOf(*last, i)},
                           {"to", flagOf(now, i)}};
            changes.push_back(change);
        }
        Json line = {{"time", clockText()}, {"epochMs", epochMs()}, {"flags", flagsJson(now)}};
        // The first line names the flags once.
        if (!last) line["labels"] = labelsJson(ctx.labels);
        line["changes"] = changes;
        fprintf(out, "%s\n", jsonText(line).c_str());
        return;
    }
    if (!last) {
        fprintf(out, "%s  initial:", clockText().c_str());
        for (int i = 0; i < kFlagCount; ++i) {
            fprintf(out, " status%d (%s)=%d", i, flagLabel(ctx.labels, i).c_str(), flagOf(now, i));
        }
    } else {
        fprintf(out, "%s  changed:", clockText().c_str());
        for (int i = 0; i < kFlagCount; ++i) {
            if (flagOf(*last, i) != flagOf(now, i)) {
                fprintf(out, " status%d (%s) %d->%d", i, flagLabel(ctx.labels, i).c_str(), flagOf(*last, i),
                        flagOf(now, i));
            }
        }
    }
    fprintf(out, "\n");
}

// A JSON failure line has error in place of flags, which is how a reader tells it from a reading.
void printWatchFailure(const ToolContext& ctx, PlcResult result) {
    if (ctx.json) {
        Json line = {{"time", clockText()}, {"epochMs", epochMs()}, {"error", resultJson(result)}};
        fprintf(resultOut(), "%s\n", jsonText(line).c_str());
    } else {
        fprintf(resultOut(), "%s  %s\n", clockText().c_str(), describeResult(result).c_str());
    }
}

// Opens the lost cell again, as the policy paces it, until that works or
// Ctrl-C. False when stopped first.
bool reopenUntilOpen(ToolContext* ctx, ReconnectPolicy* policy) {
    while (!stopRequested) {
        auto wait = policy->nextAttempt() - std::chrono::steady_clock::now();
        // The wait is negative when the attempt is already due, and the sleep then returns at
        // once.
        sleepInterruptibly(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
        if (stopRequested) break;
        if (reopenCell(ctx, policy, "watch") == PLC_OK) return true;
    }
    return false;
}

}  // namespace

int watch(ToolContext& ctx, const WatchOptions& options) {
    // Replaces the default action, which would end the process before the final result is turned
    // into an exit code.
    signal(SIGINT, requestStop);
    signal(SIGTERM, requestStop);
    PlcStatus last;
    memset(&last, 0, sizeof last);
    bool haveLast = false;
    PlcResult lastResult = PLC_OK;
    ReconnectPolicy policy(options.reopenMaxMs);
    // Failed polls count too. With count 3 and interval 500 there are two waits, none before the
    // first poll or after the third.
    for (long long poll = 0; !stopRequested && (options.count == 0 || poll < options.count); ++poll) {
        if (poll > 0) sleepInterruptibly(options.interval);
        if (stopRequested) break;
        PlcStatus now;
        memset(&now, 0, sizeof now);
        PlcResult result = ctx.lib->quelvoPlc_getPlcStatus(ctx.handle, &now);
        if (result != PLC_OK) {
            // Three equal failures in a row give one line. A good poll resets lastResult, so the
            // same failure later is printed again.
            if (result != lastResult) printWatchFailure(ctx, result);
            lastResult = result;
            // Flushed here because reopening may take long and the early return skips the flush at
            // the loop's end.
            fflush(resultOut());
            // The library never reconnects a link: polling a lost one again only fails again.
            if (options.reopen && policy.recordExchange(result)) {
                giveUpCell(&ctx, policy, result, "watch");
                // After a reopen, last still holds the reading from before the loss, so the next
                // good poll prints only if something changed meanwhile.
                if (!reopenUntilOpen(&ctx, &policy)) break;
            } else if (!options.reopen && result == PLC_DISCONNECTED) {
                fprintf(stderr,
                        "quelvoctl: watch: the link to %s is disconnected (PLC_DISCONNECTED); watch ends "
                        "(--reopen would open it again)\n",
                        ctx.address.c_str());
                return kExitPlcFailure;
            }
        } else {
            lastResult = PLC_OK;
            policy.recordExchange(result);
            // A nonzero compare result means equal, so an unchanged reading prints nothing.
            if (!haveLast || !ctx.lib->quelvoPlc_comparePlcStatus(&last, &now)) {
                printWatchLine(ctx, haveLast ? &last : nullptr, now);
            }
            last = now;
            haveLast = true;
        }
        fflush(resultOut());
    }
    // Only the latest poll decides: failures followed by a good reading still give kExitOk, as
    // does a stop before the first poll.
    return lastResult == PLC_OK ? kExitOk : reportResult(lastResult);
}
