// Win32 backend: locks and the Winsock start-up.
// winsock2.h must come before windows.h.
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include "platform_backend.h"

// Fills the lock, condition, sleep and Winsock start-up slots of PlatformOps with thin Win32
// wrappers. Locks and conditions live in the caller's own storage bytes, viewed as the system
// types, so nothing is allocated here. Each must be initialised before use and stay at its address
// while in use.
const char PLATFORM_PATH_SEPARATOR = '\\';

namespace {

// Without this, initialising a larger CRITICAL_SECTION would write past storage.
static_assert(sizeof(CRITICAL_SECTION) <= sizeof(PlatformLock::storage), "a critical section fits a PlatformLock");

CRITICAL_SECTION* sectionOf(PlatformLock* lock) { return reinterpret_cast<CRITICAL_SECTION*>(lock->storage); }

int win32LockInit(PlatformLock* lock) {
    InitializeCriticalSection(sectionOf(lock));
    return 0;
}

void win32LockEnter(PlatformLock* lock) { EnterCriticalSection(sectionOf(lock)); }
void win32LockLeave(PlatformLock* lock) { LeaveCriticalSection(sectionOf(lock)); }
void win32LockDelete(PlatformLock* lock) { DeleteCriticalSection(sectionOf(lock)); }
void win32SleepMs(uint32_t ms) { Sleep(ms); }
void win32YieldThread() { SwitchToThread(); }

int win32ProcessorCount() {
    DWORD_PTR process = 0, system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return 1;
    int count = 0;
    for (; process; process &= process - 1) ++count;
    return count > 0 ? count : 1;
}

static_assert(sizeof(CONDITION_VARIABLE) <= sizeof(PlatformCond::storage), "a condition fits a PlatformCond");

CONDITION_VARIABLE* condOf(PlatformCond* cond) { return reinterpret_cast<CONDITION_VARIABLE*>(cond->storage); }

int win32CondInit(PlatformCond* cond) {
    InitializeConditionVariable(condOf(cond));
    return 0;
}

// The caller must hold the lock, entered exactly once: it is released during the sleep and held
// again on return. Wake-ups can be spurious, so the awaited state has to be tested again in a
// loop.
void win32CondWait(PlatformCond* cond, PlatformLock* lock) {
    SleepConditionVariableCS(condOf(cond), sectionOf(lock), INFINITE);
}

void win32CondSignal(PlatformCond* cond) { WakeConditionVariable(condOf(cond)); }
void win32CondBroadcast(PlatformCond* cond) { WakeAllConditionVariable(condOf(cond)); }
// A CONDITION_VARIABLE holds nothing to free.
void win32CondDelete(PlatformCond*) {}

int win32SocketStartup(uint16_t requested, uint16_t* granted) {
    WSADATA data;
    int result = WSAStartup(requested, &data);
    // Success can still mean a lower version than requested, so the granted one is passed back.
    if (result == 0 && granted) *granted = data.wVersion;
    return result;
}

int win32SocketCleanup() { return WSACleanup() == SOCKET_ERROR ? -1 : 0; }

}  // namespace

void fillBaseOps(PlatformOps& ops) {
    ops.lockInit = win32LockInit;
    ops.lockEnter = win32LockEnter;
    ops.lockLeave = win32LockLeave;
    ops.lockDelete = win32LockDelete;
    ops.sleepMs = win32SleepMs;
    ops.yieldThread = win32YieldThread;
    ops.processorCount = win32ProcessorCount;
    ops.condInit = win32CondInit;
    ops.condWait = win32CondWait;
    ops.condSignal = win32CondSignal;
    ops.condBroadcast = win32CondBroadcast;
    ops.condDelete = win32CondDelete;
    ops.socketStartup = win32SocketStartup;
    ops.socketCleanup = win32SocketCleanup;
}
