// The one seam between the library and the operating system. The core speaks
// Winsock error numbers for sockets and Win32 error numbers for serial ports and
// files on every system; each backend translates once, in its own table.
#pragma once

#include <stddef.h>
#include <stdint.h>

// A socket as the records hold it: SOCKET on Windows (32 or 64 bits, kept
// whole), the descriptor as an unsigned 32-bit value on POSIX.
#if defined(_WIN32)
typedef uintptr_t PlatformSocket;
#else
typedef uint32_t PlatformSocket;
#endif
const PlatformSocket PLATFORM_INVALID_SOCKET = ~static_cast<PlatformSocket>(0);

// A serial port as the records hold it (HANDLE on Windows, the descriptor on
// POSIX, never 0 there). PLATFORM_INVALID_HANDLE is INVALID_HANDLE_VALUE.
typedef void* PlatformHandle;
#define PLATFORM_INVALID_HANDLE ((PlatformHandle)(intptr_t)-1)

// Storage for a critical section or a mutex, kept inside the records.
struct PlatformLock {
    alignas(8) unsigned char storage[64];
};

// Opaque open file of the log.
typedef void* PlatformFile;

// Winsock error numbers, used on every system.
enum {
    PLATFORM_WSAEINTR = 10004,
    PLATFORM_WSAEBADF = 10009,
    PLATFORM_WSAEACCES = 10013,
    PLATFORM_WSAEFAULT = 10014,
    PLATFORM_WSAEINVAL = 10022,
    PLATFORM_WSAEMFILE = 10024,
    PLATFORM_WSAEWOULDBLOCK = 10035,
    PLATFORM_WSAEINPROGRESS = 10036,
    PLATFORM_WSAENOTSOCK = 10038,
    PLATFORM_WSAEMSGSIZE = 10040,
    PLATFORM_WSAEAFNOSUPPORT = 10047,
    PLATFORM_WSAEADDRINUSE = 10048,
    PLATFORM_WSAEADDRNOTAVAIL = 10049,
    PLATFORM_WSAENETDOWN = 10050,
    PLATFORM_WSAENETUNREACH = 10051,
    PLATFORM_WSAENETRESET = 10052,
    PLATFORM_WSAECONNABORTED = 10053,
    PLATFORM_WSAECONNRESET = 10054,
    PLATFORM_WSAENOBUFS = 10055,
    PLATFORM_WSAEISCONN = 10056,
    PLATFORM_WSAENOTCONN = 10057,
    PLATFORM_WSAESHUTDOWN = 10058,
    PLATFORM_WSAETIMEDOUT = 10060,
    PLATFORM_WSAECONNREFUSED = 10061,
    PLATFORM_WSAEHOSTUNREACH = 10065,
    PLATFORM_WSASYSNOTREADY = 10091,
    PLATFORM_WSAVERNOTSUPPORTED = 10092,
};

// Win32 error numbers, used on every system for serial ports and files.
enum {
    PLATFORM_ERROR_FILE_NOT_FOUND = 2,
    PLATFORM_ERROR_PATH_NOT_FOUND = 3,
    PLATFORM_ERROR_ACCESS_DENIED = 5,
    PLATFORM_ERROR_INVALID_HANDLE = 6,
    PLATFORM_ERROR_NOT_ENOUGH_MEMORY = 8,
    PLATFORM_ERROR_GEN_FAILURE = 31,
    PLATFORM_ERROR_SHARING_VIOLATION = 32,
    PLATFORM_ERROR_INVALID_PARAMETER = 87,
    PLATFORM_ERROR_OPERATION_ABORTED = 995,
    PLATFORM_ERROR_IO_DEVICE = 1117,
    PLATFORM_ERROR_DEVICE_NOT_CONNECTED = 1167,
    PLATFORM_ERROR_TIMEOUT = 1460,
};

// C runtime errno values of directory creation; the same numbers on both CRTs.
enum {
    PLATFORM_ENOENT = 2,
    PLATFORM_EEXIST = 17,
};

// GetFileAttributesA results.
const uint32_t PLATFORM_INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;
const uint32_t PLATFORM_FILE_ATTRIBUTE_DIRECTORY = 0x10u;

// PurgeComm flags.
enum {
    PLATFORM_PURGE_TXABORT = 0x01,
    PLATFORM_PURGE_RXABORT = 0x02,
    PLATFORM_PURGE_TXCLEAR = 0x04,
    PLATFORM_PURGE_RXCLEAR = 0x08,
};

enum PlatformSocketTimeout { PLATFORM_SEND_TIMEOUT = 0, PLATFORM_RECEIVE_TIMEOUT = 1 };

// Broken-down local time, as the log needs it.
struct PlatformLocalTime {
    int year;    // four digits
    int month;   // 1..12
    int day;     // 1..31
    int hour;
    int minute;
    int second;
};

// Every operating-system call of the library. Production code never swaps the
// table; tests wrap entries to make any call fail and restore it afterwards.
struct PlatformOps {
    // Heap. allocate gives zero-filled storage; requests of 0xFFFFFFFF bytes or
    // more fail, as they do in the 32-bit address space of the target.
    void* (*allocate)(size_t size);
    void* (*reallocate)(void* block, size_t size);
    void (*release)(void* block);

    // Locks.
    int (*lockInit)(PlatformLock* lock);  // 0 on success
    void (*lockEnter)(PlatformLock* lock);
    void (*lockLeave)(PlatformLock* lock);
    void (*lockDelete)(PlatformLock* lock);
    void (*sleepMs)(uint32_t ms);

    // Console: text written as it is (printf "%s"), no flush unless asked.
    void (*consoleWrite)(const char* text);
    void (*consoleFlush)(void);
    void (*errorWrite)(const char* text);

    // Socket layer start-up and clean-up (WSAStartup/WSACleanup semantics:
    // startup gives 0 or an error number and the version granted).
    int (*socketStartup)(uint16_t requested, uint16_t* granted);
    int (*socketCleanup)(void);  // 0, or -1 (SOCKET_ERROR)
    int (*socketLastError)(void);
    void (*setSocketLastError)(int code);

    // Sockets. Results follow Winsock: -1 on failure with socketLastError set.
    int (*parseIPv4)(const char* text, uint32_t* addressNetworkOrder);  // inet_pton: 1, 0 or -1
    PlatformSocket (*socketCreateStream)(void);
    int (*socketSetNoDelay)(PlatformSocket sock, int on);
    int (*socketSetTimeout)(PlatformSocket sock, PlatformSocketTimeout which, uint32_t ms);
    int (*socketConnect)(PlatformSocket sock, uint32_t addressNetworkOrder, uint16_t port);
    int (*socketClose)(PlatformSocket sock);
    int (*socketShutdown)(PlatformSocket sock);  // both directions; wakes blocked calls
    int (*socketSend)(PlatformSocket sock, const void* data, int length);
    int (*socketReceive)(PlatformSocket sock, void* buffer, int length);
    // The drain: no mode switch on either system (socketSetBlocking does
    // nothing); socketReceiveNoWait is one MSG_DONTWAIT receive on POSIX and a
    // receive of what FIONREAD says has arrived on Win32.
    int (*socketSetBlocking)(PlatformSocket sock, int blocking);
    int (*socketReceiveNoWait)(PlatformSocket sock, void* buffer, int length);
    // 1 readable (or closed / in error), 0 when the time ran out, -1 on failure.
    int (*socketWaitReadable)(PlatformSocket sock, uint32_t timeoutMs);

    // Serial ports, Win32 semantics (BOOL results: non-zero is success,
    // lastSystemError tells why not).
    PlatformHandle (*serialOpen)(const char* name);  // PLATFORM_INVALID_HANDLE on failure
    int (*serialSetupQueues)(PlatformHandle port, uint32_t inQueue, uint32_t outQueue);
    int (*serialPurge)(PlatformHandle port, uint32_t flags);
    int (*serialSetLine)(PlatformHandle port, int32_t baudRate);  // 7 data bits, even parity, 1 stop bit
    int (*serialSetTimeouts)(PlatformHandle port, uint32_t readMs);  // a read returns at most after readMs
    int (*serialWrite)(PlatformHandle port, const void* data, uint32_t length, uint32_t* written);
    // Gives what has arrived at once; with nothing there, waits at most
    // maxWaitMs with no polling and gives what came (POSIX: as soon as any
    // byte is in; Win32: as soon as length bytes are, or what came by then).
    // PLATFORM_ERROR_TIMEOUT when nothing came.
    int (*serialRead)(PlatformHandle port, void* buffer, uint32_t length, uint32_t* read, uint32_t maxWaitMs);
    int (*serialCancelIo)(PlatformHandle port);
    // Wakes a read waiting on the port and fails every later read and write
    // with PLATFORM_ERROR_DEVICE_NOT_CONNECTED until the port is closed: for
    // the close of a link whose exchange still waits.
    int (*serialInterrupt)(PlatformHandle port);
    int (*serialClose)(PlatformHandle port);
    uint32_t (*lastSystemError)(void);
    void (*setLastSystemError)(uint32_t code);

    // Clock: the FILETIME count, 100 ns intervals since 1601-01-01 UTC.
    uint64_t (*systemTimeAsFileTime)(void);
    // Milliseconds from an unspecified start that never jumps when the
    // system time is set: what deadlines are measured with.
    int64_t (*steadyClockMs)(void);
    int (*localTime)(int64_t secondsSince1970, PlatformLocalTime* out);  // 0 on success

    // Files and directories of the log.
    uint32_t (*fileAttributes)(const char* path);  // lastSystemError on failure
    // Full path allocated with allocate(); null and *errnoOut on failure.
    char* (*fullPath)(const char* path, int* errnoOut);
    int (*makeDirectory)(const char* path);  // 0, or an errno value
    PlatformFile (*fileOpenAppend)(const char* path);
    int (*fileWrite)(PlatformFile file, const char* text);
    int (*fileFlush)(PlatformFile file);
    int (*fileClose)(PlatformFile file);
};

// The table in force. Tests may assign entries and must restore them.
PlatformOps& platformOps();
// The backend's own table, for restoring.
const PlatformOps& platformDefaultOps();

// The path separator of the log directory on this system.
extern const char PLATFORM_PATH_SEPARATOR;

// RAII guard for a PlatformLock, so that no early return leaves it held.
class LockGuard {
public:
    explicit LockGuard(PlatformLock* lock) : lock_(lock) { platformOps().lockEnter(lock_); }
    ~LockGuard() { platformOps().lockLeave(lock_); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    PlatformLock* lock_;
};
