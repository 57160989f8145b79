// How a backend assembles its PlatformOps table: each backend file fills the
// entries of its own concern.
#pragma once

#include <time.h>

#include "platform.h"

#if !defined(_WIN32)
#include <pthread.h>
#endif

void fillBaseOps(PlatformOps& ops);          // locks, socket start-up
void fillSocketOps(PlatformOps& ops);        // sockets
void fillSerialOps(PlatformOps& ops);        // serial ports
void fillClockAndFileOps(PlatformOps& ops);  // clock, local time, file attributes, paths, directories
void fillCRuntimeOps(PlatformOps& ops);      // heap, console, local time, log file: the C runtime, shared

// The system's local time of a moment, thread-safe (localtime_r / _localtime64_s).
bool backendLocalTime(int64_t secondsSince1970, struct tm* parts);

#if !defined(_WIN32)
// The one translation of errno into the Win32 numbers the core speaks (the
// socket calls speak Winsock's, in the net backend). `unnamed` is what the
// calling operation's Win32 counterpart reports for a cause without a number here.
uint32_t win32ErrorFromErrno(int code, uint32_t unnamed);
// CLOCK_MONOTONIC in milliseconds: the steady clock of the table, and the
// serial backend's own waits.
int64_t posixSteadyClockMs();

// A number of each thread's own (the last-error values), in a pthread key:
// thread_local in a loaded library allocates on a thread's first access,
// outside the platform heap, and ends the process when that fails.
template <class T>
class ThreadValue {
public:
    ThreadValue() : ready_(pthread_key_create(&key_, nullptr) == 0) {}
    ~ThreadValue() {
        if (ready_) pthread_key_delete(key_);
    }
    ThreadValue(const ThreadValue&) = delete;
    ThreadValue& operator=(const ThreadValue&) = delete;
    ThreadValue& operator=(T value) {
        void* stored = reinterpret_cast<void*>(static_cast<intptr_t>(value));
        if (ready_ && !__atomic_load_n(&degraded_, __ATOMIC_RELAXED) && pthread_setspecific(key_, stored) == 0) {
            return *this;
        }
        // Without a key, or without room for a thread's slot, one shared value is better than none.
        __atomic_store_n(&shared_, value, __ATOMIC_RELAXED);
        __atomic_store_n(&degraded_, true, __ATOMIC_RELAXED);
        return *this;
    }
    operator T() const {
        if (!ready_ || __atomic_load_n(&degraded_, __ATOMIC_RELAXED))
            return __atomic_load_n(&shared_, __ATOMIC_RELAXED);
        return static_cast<T>(reinterpret_cast<intptr_t>(pthread_getspecific(key_)));
    }

private:
    pthread_key_t key_;
    bool ready_;
    bool degraded_ = false;
    T shared_ = 0;
};
#endif
