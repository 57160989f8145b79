// serve's record of the status and the commands, and the events it makes of them.
#include "status_monitor.h"

#include "cell_kinds.h"
#include "clock_text.h"
#include "result_text.h"

namespace {

// Keeps the recent history of flags and commands and turns each new result into a numbered
// Server-Sent Event. The record methods update the shared state, build the event and queue it
// through publish() under one mutex, then call published_ with the mutex released. A stream takes
// snapshot() first and passes the number it got to eventsAfter() from then on; if the queue no
// longer reaches back that far, it gets a new snapshot instead.
const long long kHistoryMs = 5 * 60 * 1000;
// At one status read every 200 ms and no other events, 64 messages cover about 13 seconds.
const size_t kKeptMessages = 64;
// A script posting commands in a loop must not grow the history without bound.
const size_t kKeptCommands = 2000;

// The empty line ends the event, so the JSON text has to stay on one line.
std::string event(const char* name, const Json& data) {
    return std::string("event: ") + name + "\ndata: " + jsonText(data) + "\n\n";
}

// Flag i is bit i: flags 0 and 3 set give 9. With fewer than 32 flags the mask cannot be -1, which
// stands for unknown.
int flagMask(const PlcStatus& status) {
    int mask = 0;
    for (int i = 0; i < kFlagCount; ++i) mask |= flagOf(status, i) ? 1 << i : 0;
    return mask;
}

}  // namespace

void StatusMonitor::recordStatus(PlcResult result, double roundTripMs, const PlcStatus& status) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        long long t = epochMs();
        ++counts_[result];
        ++statusReads_;
        int mask = result == PLC_OK ? flagMask(status) : -1;
        // lastMask_ starts at -1, so the first good read is stored even when no flag is set.
        if (result == PLC_OK && mask != lastMask_) {
            flagChanges_.push_back({t, mask});
            lastMask_ = mask;
        }
        // From a failed read on, nothing is known of the flags until a read succeeds.
        if (result != PLC_OK) markUnknown(t);
        prune(t);
        Json counts = Json::object();
        for (const auto& count : counts_) counts[resultName(count.first)] = count.second;
        Json json = {{"t", t},
                     {"result", resultJson(result)},
                     {"roundTripMs", roundTripMs},
                     {"status", result == PLC_OK ? statusJson(status) : Json(nullptr)},
                     {"statusReads", statusReads_},
                     {"counts", counts}};
        lastStatus_ = event("status", json);
        publish(lastStatus_);
    }
    // Called after the lock is gone: a callback that asks for snapshot() or eventsAfter() would
    // otherwise block on the same mutex.
    published_();
}

void StatusMonitor::recordCommand(const std::string& label, PlcResult result, double roundTripMs) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        long long t = epochMs();
        ++counts_[result];
        Json json = {{"t", t}, {"command", label}, {"result", resultJson(result)}, {"roundTripMs", roundTripMs}};
        commands_.push_back({t, json});
        // One command is added per call, so dropping one is enough to keep the limit.
        if (commands_.size() > kKeptCommands) commands_.pop_front();
        prune(t);
        publish(event("command", json));
    }
    published_();
}

void StatusMonitor::recordLink(const LinkState& link) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        long long t = epochMs();
        if (!link.answering) markUnknown(t);
        Json json = {{"t", t},
                     {"answering", link.answering},
                     {"down", link.down},
                     {"failingSince", link.failingSinceMs},
                     {"lastGoodRead", link.lastGoodReadMs},
                     {"nextTryInMs", link.nextTryInMs},
                     {"lastFailure", resultJson(link.lastFailure)},
                     {"attempts", link.attempts},
                     {"reopened", link.reopened}};
        lastLink_ = event("link", json);
        publish(lastLink_);
    }
    published_();
}

void StatusMonitor::markUnknown(long long t) {
    // A run of failures adds one entry only. The empty check lets a failure before any good read
    // start the history.
    if (lastMask_ == -1 && !flagChanges_.empty()) return;
    flagChanges_.push_back({t, -1});
    lastMask_ = -1;
}

std::string StatusMonitor::snapshot(uint64_t* after) {
    std::lock_guard<std::mutex> lock(mutex_);
    return snapshotLocked(after);
}

std::string StatusMonitor::eventsAfter(uint64_t* after) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (sequence_ == *after) return std::string();
    // With *after at 10, a queue starting at 11 is complete, but one starting at 12 has lost event
    // 11.
    if (messages_.empty() || messages_.front().first > *after + 1) return snapshotLocked(after);
    std::string out;
    for (const auto& message : messages_) {
        if (message.first > *after) out += message.second;
    }
    *after = sequence_;
    return out;
}

// The caller must hold mutex_. Reading sequence_ under the same lock as the history means no event
// is missed or sent twice.
std::string StatusMonitor::snapshotLocked(uint64_t* after) {
    Json samples = Json::array();
    for (const FlagChange& c : flagChanges_) samples.push_back(Json::array({c.t, c.mask}));
    Json commands = Json::array();
    for (const Command& c : commands_) commands.push_back(c.json);
    *after = sequence_;
    std::string out = event("history", {{"now", epochMs()}, {"samples", samples}, {"commands", commands}});
    return out + lastStatus_ + lastLink_;
}

void StatusMonitor::publish(const std::string& message) {
    // Numbers start at 1, so 0 can stand for a reader that has seen nothing.
    messages_.push_back({++sequence_, message});
    while (messages_.size() > kKeptMessages) messages_.pop_front();
}

// The oldest change stays as long as it is the flags' state at the window's start.
void StatusMonitor::prune(long long t) {
    while (flagChanges_.size() > 1 && flagChanges_[1].t < t - kHistoryMs) flagChanges_.pop_front();
    while (!commands_.empty() && commands_.front().t < t - kHistoryMs) commands_.pop_front();
}
