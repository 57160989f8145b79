// The lock a link holds for one whole exchange: threads that share the link
// take their turns in the order they asked, and a close can send every thread
// still waiting away at once.
#pragma once

#include <stdint.h>

#include "../include/quelvo.h"
#include "platform/platform.h"

struct LinkWaiter;

struct LinkLock {
    PlatformLock guard;  // held only while the queue changes
    LinkWaiter* first;   // the waiting threads, oldest first, on their own stacks
    LinkWaiter* last;
    int32_t held;
    // Whether the next waiter polls for its turn: only where the thread that
    // opened the link may run on more than one CPU (asked once, at open).
    int32_t mayPoll;
};

// 0 on success; the platform lock failed otherwise.
int linkLockInit(LinkLock* lock);
void linkLockDelete(LinkLock* lock);

enum LinkTurnResult {
    LINK_TURN_TAKEN = 0,
    LINK_TURN_ENDED = 1,   // the link was closed while the caller waited
    LINK_TURN_FAILED = 2,  // the wait could not be set up
};

// Waits for the caller's turn. A releasing thread hands the lock straight to
// the oldest waiter, so it cannot take it back ahead of the others.
LinkTurnResult linkLockEnter(LinkLock* lock);
void linkLockLeave(LinkLock* lock);
// For the close: every thread waiting now leaves with LINK_TURN_ENDED; the
// holder keeps its turn, and later callers queue as before.
void linkLockEndWaits(LinkLock* lock);

// One turn on a link for a scope. The exchange runs only when taken().
class LinkTurn {
public:
    explicit LinkTurn(LinkLock* lock) : lock_(lock), result_(linkLockEnter(lock)) {}
    ~LinkTurn() {
        if (result_ == LINK_TURN_TAKEN) linkLockLeave(lock_);
    }
    LinkTurn(const LinkTurn&) = delete;
    LinkTurn& operator=(const LinkTurn&) = delete;
    bool taken() const { return result_ == LINK_TURN_TAKEN; }
    // What the exchange answers without its turn. A wait the close ended sent
    // nothing, and the handle is going: the same as a call a moment later, and
    // not the lost peer that PLC_DISCONNECTED would tell the host to reopen.
    PlcResult failure() const { return result_ == LINK_TURN_ENDED ? PLC_INVALID_HANDLE : PLC_SYSTEM_ERROR; }

private:
    LinkLock* lock_;
    LinkTurnResult result_;
};
