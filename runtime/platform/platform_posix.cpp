// POSIX backend: locks, the (empty) socket start-up, and the
// errno translation of the serial and file operations.
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "platform_backend.h"

// Supplies the lock, condition, sleep and socket start-up entries of the operation table, plus the
// errno translation other backend code calls. Locks and conditions live inside the caller's
// PlatformLock and PlatformCond bytes, which mutexOf and condOf view as the pthread objects. Each
// must therefore be initialised before its first use, stay at the same address while in use, and
// be deleted only when no thread needs it. fillBaseOps installs the functions and leaves the other
// entries of the table as they were.
const char PLATFORM_PATH_SEPARATOR = '/';

namespace {

// Win32 numbers without a name in platform.h.
const uint32_t kErrorBusy = 170;

// With less room, pthread_mutex_init would write past the storage into the record around it, so a
// platform with a larger mutex stops the build here.
static_assert(sizeof(pthread_mutex_t) <= sizeof(PlatformLock::storage), "a mutex fits a PlatformLock");

pthread_mutex_t* mutexOf(PlatformLock* lock) { return reinterpret_cast<pthread_mutex_t*>(lock->storage); }

int posixLockInit(PlatformLock* lock) {
    // Recursive, like a critical section.
    pthread_mutexattr_t attributes;
    if (pthread_mutexattr_init(&attributes) != 0) return -1;
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    int result = pthread_mutex_init(mutexOf(lock), &attributes);
    // The mutex does not depend on the attributes once it is initialised, so they are released
    // before the result is looked at, on success and failure alike.
    pthread_mutexattr_destroy(&attributes);
    return result == 0 ? 0 : -1;
}

void posixLockEnter(PlatformLock* lock) { pthread_mutex_lock(mutexOf(lock)); }
void posixLockLeave(PlatformLock* lock) { pthread_mutex_unlock(mutexOf(lock)); }
void posixLockDelete(PlatformLock* lock) { pthread_mutex_destroy(mutexOf(lock)); }

static_assert(sizeof(pthread_cond_t) <= sizeof(PlatformCond::storage), "a condition fits a PlatformCond");

pthread_cond_t* condOf(PlatformCond* cond) { return reinterpret_cast<pthread_cond_t*>(cond->storage); }

int posixCondInit(PlatformCond* cond) { return pthread_cond_init(condOf(cond), nullptr) == 0 ? 0 : -1; }
// The wait gives up one level of the recursive mutex. A thread that had entered twice would still
// own it while asleep, and no other thread could enter to change the condition.
void posixCondWait(PlatformCond* cond, PlatformLock* lock) { pthread_cond_wait(condOf(cond), mutexOf(lock)); }
void posixCondSignal(PlatformCond* cond) { pthread_cond_signal(condOf(cond)); }
void posixCondBroadcast(PlatformCond* cond) { pthread_cond_broadcast(condOf(cond)); }
void posixCondDelete(PlatformCond* cond) { pthread_cond_destroy(condOf(cond)); }

void posixSleepMs(uint32_t ms) {
    struct timespec pause;
    pause.tv_sec = ms / 1000;
    // The remainder keeps tv_nsec below one second, as nanosleep requires: 2500 ms becomes 2 s and
    // 500000000 ns.
    pause.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    // A signal ends nanosleep early and leaves the time still to go in pause, so the next round
    // sleeps only the rest.
    while (nanosleep(&pause, &pause) != 0) {
    }
}

void posixYieldThread() { sched_yield(); }

int posixProcessorCount() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 1;
    int count = CPU_COUNT(&allowed);
    return count > 0 ? count : 1;
}

// Nothing to start on POSIX; report what a Winsock 2.2 start-up reports.
int posixSocketStartup(uint16_t, uint16_t* granted) {
    if (granted) *granted = 0x0202;
    return 0;
}

int posixSocketCleanup() { return 0; }

}  // namespace

// unnamed matters only for a code without a case: ENOENT gives 2 whatever it is, while ENOTTY with
// unnamed 31 gives 31.
uint32_t win32ErrorFromErrno(int code, uint32_t unnamed) {
    switch (code) {
        case 0:
            return 0;
        case ENOENT:
            return PLATFORM_ERROR_FILE_NOT_FOUND;
        case ENOTDIR:
        case ENAMETOOLONG:
        case ELOOP:
            return PLATFORM_ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EBUSY:  // a port in use: CreateFileA gives access denied
#if EWOULDBLOCK != EBUSY
        // Where both names share one number this would be a duplicate case label, which does not
        // compile.
        case EWOULDBLOCK:  // the lock of a port another handle holds
#endif
            return PLATFORM_ERROR_ACCESS_DENIED;
        case EBADF:
            return PLATFORM_ERROR_INVALID_HANDLE;
        case ENOMEM:
            return PLATFORM_ERROR_NOT_ENOUGH_MEMORY;
        case EINVAL:
            return PLATFORM_ERROR_INVALID_PARAMETER;
        case EPIPE:
        case EPROTO:
            return PLATFORM_ERROR_GEN_FAILURE;
        case EIO:
            return PLATFORM_ERROR_IO_DEVICE;
        case ENXIO:
        case ENODEV:
            return PLATFORM_ERROR_DEVICE_NOT_CONNECTED;
        case ETIMEDOUT:
            return PLATFORM_ERROR_TIMEOUT;
        case EINTR:
            return PLATFORM_ERROR_OPERATION_ABORTED;
        case ETXTBSY:
            return kErrorBusy;
        default:  // ENOTTY among them
            return unnamed;
    }
}

void fillBaseOps(PlatformOps& ops) {
    ops.lockInit = posixLockInit;
    ops.lockEnter = posixLockEnter;
    ops.lockLeave = posixLockLeave;
    ops.lockDelete = posixLockDelete;
    ops.sleepMs = posixSleepMs;
    ops.yieldThread = posixYieldThread;
    ops.processorCount = posixProcessorCount;
    ops.condInit = posixCondInit;
    ops.condWait = posixCondWait;
    ops.condSignal = posixCondSignal;
    ops.condBroadcast = posixCondBroadcast;
    ops.condDelete = posixCondDelete;
    ops.socketStartup = posixSocketStartup;
    ops.socketCleanup = posixSocketCleanup;
}
