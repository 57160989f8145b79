// The fair link lock: a queue of waiting threads under a short platform lock,
// each waiter woken on its own condition when its turn is handed to it.
#include "link_lock.h"

enum WaiterState { WAITER_WAITING = 0, WAITER_GRANTED = 1, WAITER_ENDED = 2 };

struct LinkWaiter {
    PlatformCond wake;
    LinkWaiter* next;
    int32_t state;  // under the guard
};

int linkLockInit(LinkLock* lock) {
    lock->first = nullptr;
    lock->last = nullptr;
    lock->held = 0;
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
    if (lock->last) {
        lock->last->next = &waiter;
    } else {
        lock->first = &waiter;
    }
    lock->last = &waiter;
    while (waiter.state == WAITER_WAITING) ops.condWait(&waiter.wake, &lock->guard);
    int32_t state = waiter.state;
    ops.lockLeave(&lock->guard);
    // Whoever woke us did so under the guard and has let go of the waiter.
    ops.condDelete(&waiter.wake);
    return state == WAITER_GRANTED ? LINK_TURN_TAKEN : LINK_TURN_ENDED;
}

void linkLockLeave(LinkLock* lock) {
    PlatformOps& ops = platformOps();
    ops.lockEnter(&lock->guard);
    LinkWaiter* next = lock->first;
    if (next) {
        // The lock stays held: it passes to the oldest waiter.
        lock->first = next->next;
        if (!lock->first) lock->last = nullptr;
        next->state = WAITER_GRANTED;
        ops.condSignal(&next->wake);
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
        waiter->state = WAITER_ENDED;
        ops.condSignal(&waiter->wake);
        waiter = next;
    }
    ops.lockLeave(&lock->guard);
}
