// Serial ports of the win32 backend: synchronous comm I/O with the fixed line
// settings and time-outs of the PLC's programming port.
#include <string.h>
#include <windows.h>

#include "platform_backend.h"

namespace {

// How often a read looks for arrived bytes while it waits.
const DWORD kPollStepMs = 1;

HANDLE handleOf(PlatformHandle port) { return reinterpret_cast<HANDLE>(port); }

// Ports whose close is under way; a null slot is free.
const int kInterruptSlots = 64;
SRWLOCK interruptLock = SRWLOCK_INIT;
PlatformHandle interruptedPorts[kInterruptSlots];

bool isInterrupted(PlatformHandle port) {
    AcquireSRWLockShared(&interruptLock);
    bool found = false;
    for (int i = 0; i < kInterruptSlots && !found; ++i) found = interruptedPorts[i] == port;
    ReleaseSRWLockShared(&interruptLock);
    return found;
}

bool markInterrupted(PlatformHandle port, bool on) {
    AcquireSRWLockExclusive(&interruptLock);
    PlatformHandle* slot = nullptr;
    for (int i = 0; i < kInterruptSlots; ++i) {
        if (interruptedPorts[i] == port) slot = &interruptedPorts[i];
        if (on && !slot && interruptedPorts[i] == nullptr) slot = &interruptedPorts[i];
    }
    if (slot) *slot = on ? port : nullptr;
    ReleaseSRWLockExclusive(&interruptLock);
    return slot != nullptr || !on;
}

int failInterrupted() {
    SetLastError(ERROR_DEVICE_NOT_CONNECTED);
    return 0;
}

PlatformHandle win32SerialOpen(const char* name) {
    HANDLE port = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    return reinterpret_cast<PlatformHandle>(port);
}

int win32SerialSetupQueues(PlatformHandle port, uint32_t inQueue, uint32_t outQueue) {
    return SetupComm(handleOf(port), inQueue, outQueue) ? 1 : 0;
}

int win32SerialPurge(PlatformHandle port, uint32_t flags) { return PurgeComm(handleOf(port), flags) ? 1 : 0; }

// Built from an all-zero DCB: the port's current state is not read first.
int win32SerialSetLine(PlatformHandle port, int32_t baudRate) {
    DCB dcb;
    memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    dcb.BaudRate = static_cast<DWORD>(baudRate);
    dcb.fBinary = 1;
    dcb.ByteSize = 7;
    dcb.Parity = EVENPARITY;
    return SetCommState(handleOf(port), &dcb) ? 1 : 0;
}

int win32SerialSetTimeouts(PlatformHandle port, uint32_t readMs) {
    COMMTIMEOUTS timeouts;
    memset(&timeouts, 0, sizeof timeouts);
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = readMs;
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = 0;
    return SetCommTimeouts(handleOf(port), &timeouts) ? 1 : 0;
}

int win32SerialWrite(PlatformHandle port, const void* data, uint32_t length, uint32_t* written) {
    if (written) *written = 0;
    if (isInterrupted(port)) return failInterrupted();
    DWORD count = 0;
    BOOL ok = WriteFile(handleOf(port), data, length, &count, nullptr);
    if (written) *written = count;
    return ok ? 1 : 0;
}

// A ReadFile for bytes still on the way would wait for the port's whole
// read time-out from its own start. Reading only what the driver holds returns at
// once, so the caller's deadline decides, and the port's time-outs stay as set.
int win32SerialRead(PlatformHandle port, void* buffer, uint32_t length, uint32_t* read, uint32_t maxWaitMs) {
    if (read) *read = 0;
    if (!buffer || !read) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (length == 0) return 1;
    DWORD waitMs = maxWaitMs;
    ULONGLONG start = GetTickCount64();
    for (;;) {
        if (isInterrupted(port)) return failInterrupted();
        DWORD errors = 0;
        COMSTAT status;
        memset(&status, 0, sizeof status);
        if (!ClearCommError(handleOf(port), &errors, &status)) return 0;
        if (status.cbInQue > 0) {
            DWORD wanted = status.cbInQue < length ? status.cbInQue : length;
            DWORD count = 0;
            BOOL ok = ReadFile(handleOf(port), buffer, wanted, &count, nullptr);
            *read = count;
            if (!ok) return 0;
            if (count > 0) return 1;
        }
        if (GetTickCount64() - start >= waitMs) {
            SetLastError(ERROR_TIMEOUT);
            return 0;
        }
        Sleep(kPollStepMs);
    }
}

int win32SerialCancelIo(PlatformHandle port) { return CancelIo(handleOf(port)) ? 1 : 0; }

int win32SerialInterrupt(PlatformHandle port) {
    if (!markInterrupted(port, true)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    return 1;
}

int win32SerialClose(PlatformHandle port) {
    // The handle value may be handed out again: it starts unmarked.
    markInterrupted(port, false);
    return CloseHandle(handleOf(port)) ? 1 : 0;
}

uint32_t win32LastSystemError() { return GetLastError(); }

void win32SetLastSystemError(uint32_t code) { SetLastError(code); }

}  // namespace

static_assert(sizeof(DCB) == 28, "DCBlength is 28");

void fillSerialOps(PlatformOps& ops) {
    ops.serialOpen = win32SerialOpen;
    ops.serialSetupQueues = win32SerialSetupQueues;
    ops.serialPurge = win32SerialPurge;
    ops.serialSetLine = win32SerialSetLine;
    ops.serialSetTimeouts = win32SerialSetTimeouts;
    ops.serialWrite = win32SerialWrite;
    ops.serialRead = win32SerialRead;
    ops.serialCancelIo = win32SerialCancelIo;
    ops.serialInterrupt = win32SerialInterrupt;
    ops.serialClose = win32SerialClose;
    ops.lastSystemError = win32LastSystemError;
    ops.setLastSystemError = win32SetLastSystemError;
}
