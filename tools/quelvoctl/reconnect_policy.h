// The one rule for a link to the PLC that went away: when to give it up, when
// to open it again, and what the log is told. watch --reopen, serve and bridge
// all keep their link by it.
//
// The link is given up (closed) after PLC_DISCONNECTED or after the third
// PLC_TIMEOUT in a row; a failed open leaves it down. Once it is down, the
// first open is tried at once, the next 500 ms after a failure, and each wait
// doubles up to the longest (5 s unless --reopen-max says otherwise). The
// waits start again from "at once" on the first exchange that succeeds, not on
// an open alone: a PLC that takes the connection and drops it again still
// sees them grow. Nothing is polled on a down link; it could not answer.
//
// ReconnectPolicy only keeps the count and the clock, for one thread;
// reopenCell does the closing, opening and telling on a ToolContext.
#pragma once

#include <chrono>

#include "quelvo.h"
#include "tool_context.h"

const long long kFirstReopenWaitMs = 500;
const long long kDefaultReopenMaxMs = 5000;
const long long kLongestReopenMaxMs = 3600000;
const char kReopenMaxRange[] = "500..3600000";
const int kTimeoutsBeforeReopen = 3;

class ReconnectPolicy {
public:
    using Clock = std::chrono::steady_clock;

    // longestWaitMs: the longest wait between two open attempts (at least kFirstReopenWaitMs).
    explicit ReconnectPolicy(long long longestWaitMs = kDefaultReopenMaxMs);

    // The result of an exchange on an open link. True when the link is to be
    // closed now and opened again; down() is then true.
    bool recordExchange(PlcResult result);
    // The result of an open attempt made once nextAttempt() was due.
    void recordOpen(PlcResult result);

    bool down() const { return down_; }
    // When the next open is due (while down()).
    Clock::time_point nextAttempt() const { return nextAttempt_; }
    // Open attempts since the last exchange that succeeded.
    int attempts() const { return attempts_; }
    // The wait before the next attempt, in ms (0: at once).
    long long nextWaitMs() const { return waitBefore(attempts_); }
    // Whether a failed attempt is worth a line in the log: each one while the
    // waits still grow, then one a minute, so a day's outage writes a few
    // lines a minute. Counts the line as told when true.
    bool tellFailure();

private:
    long long waitBefore(int attempt) const;

    long long longestWaitMs_;
    bool down_ = false;
    int attempts_ = 0;
    int timeoutsInARow_ = 0;
    Clock::time_point nextAttempt_;
    Clock::time_point lastTold_;
};

// Closes ctx's cell if it is open and tries once to open it again, records
// the result in policy and tells standard error as the policy says, each line
// starting "quelvoctl: TOOL: ". On success ctx holds the new handle.
PlcResult reopenCell(ToolContext* ctx, ReconnectPolicy* policy, const char* tool);
// Closes ctx's cell (once the policy gave the link up) and tells why.
void giveUpCell(ToolContext* ctx, const ReconnectPolicy& policy, PlcResult result, const char* tool);
