// Serial ports of the win32 backend: comm I/O with the fixed line settings and
// time-outs of the PLC's programming port, every wait ending on the byte.
#include <string.h>
#include <windows.h>

#include "platform_backend.h"

namespace {

// "\\.\" and the name: COM10 and above open only through the device
// namespace, and COM1 to COM9 open that way as well.
const char kDeviceNamespace[] = "\\\\.\\";
const size_t kPortPathSize = 64;

HANDLE handleOf(PlatformHandle port) { return reinterpret_cast<HANDLE>(port); }

// What the backend keeps for an open port. The port is opened for overlapped
// I/O, so that every wait is one WaitForMultipleObjects on the I/O's event and
// on wake: it ends as soon as a byte is there, when the time runs out, or when
// a close sets wake, whichever comes first, with no polling and no lost wake-up.
struct PortState {
    HANDLE port;
    HANDLE io;    // manual-reset, the OVERLAPPED event of the port's one I/O at a time
    HANDLE wake;  // manual-reset, set for good by serialInterrupt
    LONG interrupted;
    PortState* next;
};

SRWLOCK portsLock = SRWLOCK_INIT;
PortState* ports = nullptr;

PortState* findPort(PlatformHandle port) {
    AcquireSRWLockShared(&portsLock);
    PortState* state = ports;
    while (state && state->port != handleOf(port)) state = state->next;
    ReleaseSRWLockShared(&portsLock);
    return state;
}

PortState* takePort(PlatformHandle port) {
    AcquireSRWLockExclusive(&portsLock);
    PortState** link = &ports;
    while (*link && (*link)->port != handleOf(port)) link = &(*link)->next;
    PortState* state = *link;
    if (state) *link = state->next;
    ReleaseSRWLockExclusive(&portsLock);
    return state;
}

void freePortState(PortState* state) {
    if (state->io) CloseHandle(state->io);
    if (state->wake) CloseHandle(state->wake);
    HeapFree(GetProcessHeap(), 0, state);
}

bool interrupted(PortState* state) { return InterlockedCompareExchange(&state->interrupted, 0, 0) != 0; }

int fail(DWORD code) {
    SetLastError(code);
    return 0;
}

// Waits for the pending I/O on the port, at most waitMs (INFINITE for a write,
// which the port's own time-outs end). Gives 1 and the count when it ended by
// itself, else cancels it and keeps what it had moved before the cancel.
int finishIo(PortState* state, OVERLAPPED* io, DWORD waitMs, DWORD* count) {
    HANDLE events[2] = {state->io, state->wake};
    DWORD woke = WaitForMultipleObjects(2, events, FALSE, waitMs);
    if (woke == WAIT_OBJECT_0) {
        if (!GetOverlappedResult(state->port, io, count, FALSE)) return 0;
        return 1;
    }
    DWORD why = woke == WAIT_OBJECT_0 + 1 ? ERROR_DEVICE_NOT_CONNECTED : ERROR_TIMEOUT;
    if (woke == WAIT_FAILED) why = GetLastError();
    CancelIo(state->port);
    // The I/O ends now, cancelled or completed just before the cancel; a
    // cancelled read still reports the bytes it had moved.
    *count = 0;
    GetOverlappedResult(state->port, io, count, TRUE);
    // Also behind a short write, so that the caller maps the real cause.
    SetLastError(why);
    return *count > 0 ? 1 : 0;
}

PlatformHandle win32SerialOpen(const char* name) {
    char path[kPortPathSize];
    if (!name || strlen(name) + sizeof kDeviceNamespace > sizeof path) {
        SetLastError(ERROR_INVALID_NAME);
        return PLATFORM_INVALID_HANDLE;
    }
    strcpy(path, kDeviceNamespace);
    strcat(path, name);
    HANDLE port =
        CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (port == INVALID_HANDLE_VALUE) return PLATFORM_INVALID_HANDLE;
    PortState* state = static_cast<PortState*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(PortState)));
    if (state) {
        state->port = port;
        state->io = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        state->wake = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    }
    if (!state || !state->io || !state->wake) {
        if (state) freePortState(state);
        CloseHandle(port);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return PLATFORM_INVALID_HANDLE;
    }
    AcquireSRWLockExclusive(&portsLock);
    state->next = ports;
    ports = state;
    ReleaseSRWLockExclusive(&portsLock);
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
    PortState* state = findPort(port);
    if (!state) return fail(ERROR_INVALID_HANDLE);
    if (interrupted(state)) return fail(ERROR_DEVICE_NOT_CONNECTED);
    OVERLAPPED io;
    memset(&io, 0, sizeof io);
    io.hEvent = state->io;
    DWORD count = 0;
    int ok = 0;
    if (WriteFile(state->port, data, length, nullptr, &io)) {
        ok = GetOverlappedResult(state->port, &io, &count, FALSE);
    } else if (GetLastError() == ERROR_IO_PENDING) {
        ok = finishIo(state, &io, INFINITE, &count);
    }
    if (written) *written = count;
    return ok ? 1 : 0;
}

// Gives what the driver holds at once. With nothing there, one read asks for
// the whole length and ends the moment it has arrived, or with what came when
// maxWaitMs runs out (or the port's own read time-out): no polling, and the
// caller's deadline decides. The port's time-outs stay as set at open.
int win32SerialRead(PlatformHandle port, void* buffer, uint32_t length, uint32_t* read, uint32_t maxWaitMs) {
    if (read) *read = 0;
    if (!buffer || !read) return fail(ERROR_INVALID_PARAMETER);
    if (length == 0) return 1;
    PortState* state = findPort(port);
    if (!state) return fail(ERROR_INVALID_HANDLE);
    if (interrupted(state)) return fail(ERROR_DEVICE_NOT_CONNECTED);
    DWORD errors = 0;
    COMSTAT status;
    memset(&status, 0, sizeof status);
    if (!ClearCommError(state->port, &errors, &status)) return 0;
    DWORD wanted = status.cbInQue == 0 || status.cbInQue >= length ? length : status.cbInQue;
    OVERLAPPED io;
    memset(&io, 0, sizeof io);
    io.hEvent = state->io;
    DWORD count = 0;
    int ok;
    if (ReadFile(state->port, buffer, wanted, nullptr, &io)) {
        ok = GetOverlappedResult(state->port, &io, &count, FALSE);
    } else if (GetLastError() == ERROR_IO_PENDING) {
        ok = finishIo(state, &io, maxWaitMs, &count);
    } else {
        return 0;
    }
    *read = count;
    if (!ok) return 0;
    // The port's own time-out ended the read empty.
    return count > 0 ? 1 : fail(ERROR_TIMEOUT);
}

int win32SerialCancelIo(PlatformHandle port) { return CancelIo(handleOf(port)) ? 1 : 0; }

int win32SerialInterrupt(PlatformHandle port) {
    PortState* state = findPort(port);
    if (!state) return fail(ERROR_INVALID_HANDLE);
    InterlockedExchange(&state->interrupted, 1);
    return SetEvent(state->wake) ? 1 : 0;
}

int win32SerialClose(PlatformHandle port) {
    PortState* state = takePort(port);
    if (!CloseHandle(handleOf(port))) {
        DWORD why = GetLastError();
        // The port stays open: so does what the backend keeps for it.
        if (state) {
            AcquireSRWLockExclusive(&portsLock);
            state->next = ports;
            ports = state;
            ReleaseSRWLockExclusive(&portsLock);
        }
        return fail(why);
    }
    if (state) freePortState(state);
    return 1;
}

uint32_t win32LastSystemError() { return GetLastError(); }

void win32SetLastSystemError(uint32_t code) { SetLastError(code); }

}  // namespace

// A failed CloseHandle leaves the handle open: the record stays for a retry.
bool failedSerialCloseReleased() { return false; }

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
