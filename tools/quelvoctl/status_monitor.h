// What serve's pages see: the last status read, the link's counts, and five
// minutes of flag changes and commands; each update also goes out as a
// Server-Sent Event, numbered, so that a stream picks up where it left off.
#pragma once

#include <stdint.h>

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "json_text.h"
#include "plc_worker.h"
#include "quelvo.h"

class StatusMonitor {
public:
    // published is called after each update, outside the monitor's lock.
    explicit StatusMonitor(std::function<void()> published) : published_(std::move(published)) {}

    void recordStatus(PlcResult result, double roundTripMs, const PlcStatus& status);
    void recordCommand(const std::string& label, PlcResult result, double roundTripMs);
    // The link's state, as a "link" event; a link that stopped answering
    // starts a stretch of the history with no flags known (mask -1).
    void recordLink(const LinkState& link);

    // A page's first events: the history and the last status, and the number
    // after which its next events start.
    std::string snapshot(uint64_t* after);
    // The events after *after, without waiting. A page that fell too far
    // behind starts again from a snapshot.
    std::string eventsAfter(uint64_t* after);

private:
    struct FlagChange {
        long long t;
        int mask;
    };
    struct Command {
        long long t;
        Json json;
    };

    std::string snapshotLocked(uint64_t* after);
    void publish(const std::string& message);
    void prune(long long t);
    void markUnknown(long long t);

    std::function<void()> published_;
    std::mutex mutex_;
    uint64_t sequence_ = 0;
    std::deque<std::pair<uint64_t, std::string>> messages_;
    std::deque<FlagChange> flagChanges_;
    std::deque<Command> commands_;
    int lastMask_ = -1;
    long long statusReads_ = 0;
    std::map<PlcResult, long long> counts_;
    std::string lastStatus_;
    std::string lastLink_;
};
