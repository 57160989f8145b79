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

// Storage for a condition variable that waits with a PlatformLock held once.
struct PlatformCond {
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
    int year;   // four digits
    int month;  // 1..12
    int day;    // 1..31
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
    void* (*reallocate)(void* block, size_t size);  // null leaves the block as it was
    void (*release)(void* block);                   // null is ignored

    // Locks.
    int (*lockInit)(PlatformLock* lock);     // 0 on success
    void (*lockEnter)(PlatformLock* lock);   // not recursive
    void (*lockLeave)(PlatformLock* lock);   // by the thread that entered
    void (*lockDelete)(PlatformLock* lock);  // once no thread holds or waits
    void (*sleepMs)(uint32_t ms);            // the calling thread
    void (*yieldThread)(void);               // lets another ready thread run first, if there is one
    int (*processorCount)(void);             // the CPUs the calling thread may run on; at least 1

    // Condition variables, waited on with a PlatformLock that the caller
    // holds exactly once (pthread_cond_t / CONDITION_VARIABLE).
    int (*condInit)(PlatformCond* cond);  // 0 on success
    // Releases the lock while waiting; may wake without a signal.
    void (*condWait)(PlatformCond* cond, PlatformLock* lock);
    void (*condSignal)(PlatformCond* cond);     // wakes one waiter
    void (*condBroadcast)(PlatformCond* cond);  // wakes every waiter
    void (*condDelete)(PlatformCond* cond);     // once no thread waits

    // Console: text written as it is (printf "%s"), no flush unless asked.
    void (*consoleWrite)(const char* text);  // standard output
    void (*consoleFlush)(void);              // standard output
    void (*errorWrite)(const char* text);    // standard error

    // Socket layer start-up and clean-up (WSAStartup/WSACleanup semantics:
    // startup gives 0 or an error number and the version granted).
    int (*socketStartup)(uint16_t requested, uint16_t* granted);
    int (*socketCleanup)(void);            // 0, or -1 (SOCKET_ERROR)
    int (*socketLastError)(void);          // WSAGetLastError: of the calling thread
    void (*setSocketLastError)(int code);  // WSASetLastError

    // Sockets. Results follow Winsock: -1 on failure with socketLastError set.
    int (*parseIPv4)(const char* text, uint32_t* addressNetworkOrder);  // inet_pton: 1, 0 or -1
    PlatformSocket (*socketCreateStream)(void);                         // IPv4 TCP; PLATFORM_INVALID_SOCKET on failure
    int (*socketSetNoDelay)(PlatformSocket sock, int on);               // TCP_NODELAY
    int (*socketSetTimeout)(PlatformSocket sock, PlatformSocketTimeout which,
                            uint32_t ms);  // SO_SNDTIMEO / SO_RCVTIMEO
    int (*socketConnect)(PlatformSocket sock, uint32_t addressNetworkOrder, uint16_t port);  // blocking connect
    int (*socketClose)(PlatformSocket sock);                                                 // closesocket
    int (*socketShutdown)(PlatformSocket sock);                            // both directions; wakes blocked calls
    int (*socketSend)(PlatformSocket sock, const void* data, int length);  // bytes sent, up to length
    int (*socketReceive)(PlatformSocket sock, void* buffer, int length);   // bytes, 0 at the peer's close
    // The drain, on a socket that stays blocking: one MSG_DONTWAIT receive on
    // POSIX, a receive of what FIONREAD says has arrived on Win32.
    int (*socketReceiveNoWait)(PlatformSocket sock, void* buffer, int length);
    // 1 readable (or closed / in error), 0 when the time ran out, -1 on failure.
    int (*socketWaitReadable)(PlatformSocket sock, uint32_t timeoutMs);

    // Serial ports, Win32 semantics (BOOL results: non-zero is success,
    // lastSystemError tells why not).
    PlatformHandle (*serialOpen)(const char* name);  // PLATFORM_INVALID_HANDLE on failure
    int (*serialSetupQueues)(PlatformHandle port, uint32_t inQueue, uint32_t outQueue);  // SetupComm
    int (*serialPurge)(PlatformHandle port, uint32_t flags);                             // PurgeComm
    int (*serialSetLine)(PlatformHandle port, int32_t baudRate);     // 7 data bits, even parity, 1 stop bit
    int (*serialSetTimeouts)(PlatformHandle port, uint32_t readMs);  // a read returns at most after readMs
    int (*serialWrite)(PlatformHandle port, const void* data, uint32_t length, uint32_t* written);  // *written
    // Gives what has arrived at once; with nothing there, waits at most
    // maxWaitMs with no polling and gives what came (POSIX: as soon as any
    // byte is in; Win32: as soon as length bytes are, or what came by then).
    // PLATFORM_ERROR_TIMEOUT when nothing came.
    int (*serialRead)(PlatformHandle port, void* buffer, uint32_t length, uint32_t* read, uint32_t maxWaitMs);
    int (*serialCancelIo)(PlatformHandle port);  // CancelIo: ends the port's pending calls
    // Wakes a read waiting on the port and fails every later read and write
    // with PLATFORM_ERROR_DEVICE_NOT_CONNECTED until the port is closed: for
    // the close of a link whose exchange still waits.
    int (*serialInterrupt)(PlatformHandle port);
    int (*serialClose)(PlatformHandle port);    // CloseHandle
    uint32_t (*lastSystemError)(void);          // GetLastError: of the calling thread
    void (*setLastSystemError)(uint32_t code);  // SetLastError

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
    int (*makeDirectory)(const char* path);                 // 0, or an errno value
    PlatformFile (*fileOpenAppend)(const char* path);       // fopen "a"; null on failure
    int (*fileWrite)(PlatformFile file, const char* text);  // fputs: negative on failure
    int (*fileFlush)(PlatformFile file);                    // fflush: 0 on success
    int (*fileClose)(PlatformFile file);                    // fclose: 0 on success
};

// 53 entries and nothing else: a slot added or removed shows here, and the
// tests' wrappers of the table (the fault sweep, the descriptor watch, the
// soak) must follow it.
static_assert(sizeof(PlatformOps) == 55 * sizeof(void (*)()), "PlatformOps holds 55 operations");

// Whether a socket or serial close that failed has released the socket or port
// all the same, judged by the error it left in the table in force. POSIX
// close(2) releases the descriptor whatever it reports (EIO, EINTR) unless it
// named none (EBADF); a failed closesocket or CloseHandle leaves it open.
bool failedSocketCloseReleased();
bool failedSerialCloseReleased();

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
