// The fair link lock: a queue of waiting threads under a short platform lock,
// each turn handed to the oldest waiter. The waiter next in line is woken when
// the turn before its own begins and polls for the hand-over for a short while,
// so that the link does not stand idle while a sleeping thread wakes up.
#include "link_lock.h"

namespace {

enum WaiterState { WAITER_WAITING = 0, WAITER_GRANTED = 1, WAITER_ENDED = 2 };

// How long the next waiter polls before it sleeps until it is handed the turn:
// longer than an exchange with a PLC nearby, short beside a slow PLC's answer.
// The rounds bound the poll wherever the clock stands still.
const int64_t kPollMs = 2;
const int kPollRounds = 20000;

}  // namespace

struct LinkWaiter {
    PlatformCond wake;
    LinkWaiter* next;
    int32_t state;    // changed under the guard; read by a polling waiter without it
    int32_t polling;  // under the guard: the waiter is not asleep, and needs no signal
};

namespace {

int32_t stateOf(const LinkWaiter* waiter) { return __atomic_load_n(&waiter->state, __ATOMIC_ACQUIRE); }

// Under the guard: the waiter's wait ends with `state`. A polling waiter may
// leave as soon as it sees the state, without the guard: nothing of it is
// touched after the store.
void endWait(PlatformOps& ops, LinkWaiter* waiter, int32_t state) {
    bool asleep = !waiter->polling;
    __atomic_store_n(&waiter->state, state, __ATOMIC_RELEASE);
    if (asleep) ops.condSignal(&waiter->wake);
}

// Under the guard: the waiter now next in line stops sleeping and polls.
void rouse(PlatformOps& ops, LinkLock* lock, LinkWaiter* waiter) {
    if (!waiter || waiter->polling || !lock->mayPoll) return;
    waiter->polling = 1;
    ops.condSignal(&waiter->wake);
}

// Without the guard: the state that ended the wait, or WAITER_WAITING once
// the poll's bound has passed.
int32_t pollForTurn(PlatformOps& ops, const LinkWaiter* waiter) {
    int64_t until = ops.steadyClockMs() + kPollMs;
    for (int round = 0; round < kPollRounds; ++round) {
        int32_t state = stateOf(waiter);
        if (state != WAITER_WAITING || ops.steadyClockMs() > until) return state;
        ops.yieldThread();
    }
    return stateOf(waiter);
}

}  // namespace

int linkLockInit(LinkLock* lock) {
    lock->first = nullptr;
    lock->last = nullptr;
    lock->held = 0;
    // On one CPU a poll would only take time from the holder, whose end of
    // turn then wakes the next thread for no more than the switch to it costs.
    lock->mayPoll = platformOps().processorCount() > 1;
    return platformOps().lockInit(&lock->guard);
}

void linkLockDelete(LinkLock* lock) { platformOps().lockDelete(&lock->guard); }

LinkTurnResult linkLockEnter(LinkLock* lock) {
    PlatformOps& ops = platformOps();
    ops.lockEnter(&lock->guard);
    if (!lock->held) {
        lock->held = 1;
        ops.lockLeave(&lock->guard);
        return LINK_TURN_TAKEN;
    }
    LinkWaiter waiter;
    if (ops.condInit(&waiter.wake) != 0) {
        ops.lockLeave(&lock->guard);
        return LINK_TURN_FAILED;
    }
    waiter.next = nullptr;
    waiter.state = WAITER_WAITING;
    // First in line: the turn before ours is already running.
    waiter.polling = lock->mayPoll && lock->first == nullptr;
    if (lock->last) {
        lock->last->next = &waiter;
    } else {
        lock->first = &waiter;
    }
    lock->last = &waiter;
    int32_t state = WAITER_WAITING;
    for (;;) {
        state = stateOf(&waiter);
        if (state != WAITER_WAITING) {
            ops.lockLeave(&lock->guard);
            break;
        }
        if (waiter.polling) {
            ops.lockLeave(&lock->guard);
            // The turn passes here without the guard, which the thread that
            // handed it over may still hold.
            state = pollForTurn(ops, &waiter);
            if (state != WAITER_WAITING) break;
            ops.lockEnter(&lock->guard);
            if (stateOf(&waiter) == WAITER_WAITING) waiter.polling = 0;
            continue;
        }
        ops.condWait(&waiter.wake, &lock->guard);
    }
    // Whoever ended the wait has let go of the waiter: under the guard, or
    // with the store this thread saw.
    ops.condDelete(&waiter.wake);
    return state == WAITER_GRANTED ? LINK_TURN_TAKEN : LINK_TURN_ENDED;
}

void linkLockLeave(LinkLock* lock) {
    PlatformOps& ops = platformOps();
    ops.lockEnter(&lock->guard);
    LinkWaiter* next = lock->first;
    if (next) {
        // The lock stays held: it passes to the oldest waiter, and the one
        // behind it gets ready for the turn after.
        lock->first = next->next;
        if (!lock->first) lock->last = nullptr;
        endWait(ops, next, WAITER_GRANTED);
        rouse(ops, lock, lock->first);
    } else {
        lock->held = 0;
    }
    ops.lockLeave(&lock->guard);
}

void linkLockEndWaits(LinkLock* lock) {
    PlatformOps& ops = platformOps();
    ops.lockEnter(&lock->guard);
    LinkWaiter* waiter = lock->first;
    lock->first = nullptr;
    lock->last = nullptr;
    while (waiter) {
        LinkWaiter* next = waiter->next;  // read before the waiter may leave
        endWait(ops, waiter, WAITER_ENDED);
        waiter = next;
    }
    ops.lockLeave(&lock->guard);
}
