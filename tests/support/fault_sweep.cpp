// The counting shims over every platform operation, their accounting, and
// the sweep that fails each failable call of a scenario in turn.
#include "fault_sweep.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <sstream>

#include "platform_slots.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with a macro, Clang through __has_feature. The feature test sits
// in an #if of its own because a preprocessor without __has_feature could not parse the call, even
// behind a defined() on the same line.
#define FAULT_SWEEP_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FAULT_SWEEP_LSAN 1
#endif
#endif
#if defined(FAULT_SWEEP_LSAN) && !defined(_WIN32)
#include <sanitizer/lsan_interface.h>
#else
#undef FAULT_SWEEP_LSAN
#endif

namespace fault_sweep {

namespace {

// Count must stay the last enumerator: its value sizes the arrays indexed by Call. It also stands
// for "no call" in onlyCall and in an empty Fault.
const int kCalls = static_cast<int>(Call::Count);
// A run at least this long is only printed by runSweep; it does not fail the test.
const long long kSlowRunMs = 1000;

// Indexed by the value of Call, so the order must follow the enum. The assertion below compares
// only the number of names, so two swapped names would still compile and would mislabel faults.
const char* const kCallNames[] = {
    "allocate",           "reallocate",         "lockInit",          "socketStartup",    "socketCleanup",
    "parseIPv4",          "socketCreateStream", "socketSetNoDelay",  "socketSetTimeout", "socketConnect",
    "socketClose",        "socketShutdown",     "socketSend",        "socketReceive",    "socketReceiveNoWait",
    "socketWaitReadable", "serialOpen",         "serialSetupQueues", "serialPurge",      "serialSetLine",
    "serialSetTimeouts",  "serialWrite",        "serialRead",        "serialCancelIo",   "serialInterrupt",
    "serialClose",        "localTime",          "fileAttributes",    "fullPath",         "makeDirectory",
    "fileOpenAppend",     "fileWrite",          "fileFlush",         "fileClose",
};

static_assert(sizeof kCallNames / sizeof kCallNames[0] == kCalls, "every call has its name");

// Plausible reasons, as the real calls give them.
uint32_t defaultError(Call call) {
    // There is no default label, so a compiler that warns about unhandled enumerators points here
    // when a Call is added; without a case it would fail with code 0.
    switch (call) {
        case Call::Allocate:
        case Call::Reallocate:
        case Call::LockInit:
            return PLATFORM_ERROR_NOT_ENOUGH_MEMORY;
        case Call::SocketStartup:
            return PLATFORM_WSASYSNOTREADY;
        case Call::ParseIPv4:
            return PLATFORM_WSAEAFNOSUPPORT;
        case Call::SocketCreateStream:
            return PLATFORM_WSAEMFILE;
        case Call::SocketSetNoDelay:
        case Call::SocketSetTimeout:
            return PLATFORM_WSAENOBUFS;
        case Call::SocketConnect:
            return PLATFORM_WSAECONNREFUSED;
        case Call::SocketShutdown:
            return PLATFORM_WSAENOTCONN;
        case Call::SocketSend:
        case Call::SocketReceive:
            return PLATFORM_WSAECONNRESET;
        case Call::SocketCleanup:
        case Call::SocketReceiveNoWait:
        case Call::SocketWaitReadable:
            return PLATFORM_WSAENETDOWN;
        // A close fails as one that kept its socket does on every system
        // (POSIX releases the descriptor on any other failure); the serial
        // close's ERROR_INVALID_HANDLE below is the same.
        case Call::SocketClose:
            return PLATFORM_WSAENOTSOCK;
        case Call::SerialOpen:
        case Call::FileAttributes:
        case Call::FileOpenAppend:
            return PLATFORM_ERROR_ACCESS_DENIED;
        case Call::SerialSetupQueues:
        case Call::SerialSetLine:
        case Call::SerialSetTimeouts:
            return PLATFORM_ERROR_INVALID_PARAMETER;
        case Call::SerialPurge:
        case Call::SerialWrite:
            return PLATFORM_ERROR_GEN_FAILURE;
        case Call::SerialRead:
            return PLATFORM_ERROR_IO_DEVICE;
        case Call::SerialCancelIo:
        case Call::SerialInterrupt:
        case Call::SerialClose:
            return PLATFORM_ERROR_INVALID_HANDLE;
        case Call::LocalTime:
            return 22;  // EINVAL
        case Call::FullPath:
            return 12;  // ENOMEM
        case Call::MakeDirectory:
            return 13;  // EACCES
        case Call::FileWrite:
        case Call::FileFlush:
        case Call::FileClose:
            return 112;  // ERROR_DISK_FULL
        case Call::Count:
            break;
    }
    return 0;
}

// The state of the one injector in force. Touched only by the tracked thread.
struct State {
    // A copy of the table as it was before the shims went in. The shims call through it, which
    // keeps them from calling themselves.
    PlatformOps real = {};
    bool installed = false;
    uint32_t errors[kCalls] = {};
    bool armed = false;
    int failAt = 0;
    Call onlyCall = Call::Count;  // with armOnly: the kind, and failAt its occurrence
    // Failable calls since arm(), of whatever kind. Together with perCall it goes on counting
    // after the fault, so it ends as the number of failable calls made while armed.
    int failable = 0;
    int perCall[kCalls] = {};
    bool faulted = false;
    Fault fault = {Call::Count, 0, 0};
    // Address to size of each block taken during the run and not yet released; endRun adds up the
    // sizes.
    std::map<void*, size_t> blocks;
    std::set<PlatformSocket> sockets;
    std::set<PlatformHandle> ports;
    std::set<PlatformFile> files;
    std::set<PlatformLock*> locks;
    // Enters minus leaves for each lock. A lock entered before the run and left inside it ends at
    // -1, which endRun counts as not left, just as it does +1.
    std::map<PlatformLock*, int> holds;
    // Sockets whose close was failed on purpose. They are really still open and also remain in
    // sockets, until a later close succeeds or closeOrphans takes them.
    std::set<PlatformSocket> failedSocketCloses;
    std::set<PlatformHandle> failedPortCloses;
    bool recording = false;
    std::vector<RecordedCall> recorded;
};

State state;
// Set by beginRun for the calling thread alone. Calls from other threads go through the same shims
// but are not counted, failed, recorded or entered in the accounting, so the numbering of a run
// does not depend on them.
thread_local bool tracked = false;

// True when this call is to fail.
bool failHere(Call call) {
    // While disarmed nothing is counted either, so calls made during prepare, verify and cleanUp
    // do not shift the numbering.
    if (!tracked || !state.armed) return false;
    int kind = static_cast<int>(call);
    ++state.failable;
    ++state.perCall[kind];
    // At most one failure for each arm(): what follows it runs for real, which shows how the code
    // recovers from that single fault.
    if (state.faulted) return false;
    // With a kind chosen, failAt counts that kind alone; otherwise it counts failable calls
    // together. For allocate, lockInit, allocate, arm(3) fails the last call and stores {Allocate,
    // 3, 2}; armOnly(Allocate, 2) fails the same one.
    if (state.onlyCall != Call::Count) {
        if (call != state.onlyCall || state.perCall[kind] != state.failAt) return false;
    } else if (state.failable != state.failAt) {
        return false;
    }
    state.faulted = true;
    state.fault = {call, state.failable, state.perCall[kind]};
    return true;
}

// The shims call this before failHere, so a call that is made to fail is recorded as well.
// Recording does not depend on being armed. The argument is whatever the shim finds useful: a
// size, a delay, a socket, a port, purge flags or a baud rate.
void note(const char* name, uint64_t argument = 0, const char* text = nullptr) {
    if (tracked && state.recording) state.recorded.push_back({name, argument, text ? text : ""});
}

uint32_t errorFor(Call call) { return state.errors[static_cast<int>(call)]; }
// The code goes in through the real table's setter, so the code under test reads it back the same
// way as a real failure. Socket calls and the other system calls keep separate last errors, hence
// the two helpers.
void failSocket(Call call) { state.real.setSocketLastError(static_cast<int>(errorFor(call))); }
void failSystem(Call call) { state.real.setLastSystemError(errorFor(call)); }

uint64_t portValue(PlatformHandle port) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(port)); }

// The counting shims; the slots not here forward to the real table as they are
// (a condition wait releases and retakes its lock inside: the holds stay as they are).
struct Shims : platform_slots::Forwarding<Shims> {
    static const PlatformOps& real() { return state.real; }

    // Heap.
    static void* allocate(size_t size) {
        note("allocate", size);
        if (failHere(Call::Allocate)) {
            failSystem(Call::Allocate);
            return nullptr;
        }
        void* block = state.real.allocate(size);
        if (tracked && block) state.blocks[block] = size;
        return block;
    }

    static void* reallocate(void* block, size_t size) {
        note("reallocate", size);
        // The old block is neither freed nor dropped from the accounting: as with realloc, the
        // caller still owns it after a failure, and losing it shows up as a leak.
        if (failHere(Call::Reallocate)) {
            failSystem(Call::Reallocate);
            return nullptr;
        }
        void* moved = state.real.reallocate(block, size);
        if (tracked && moved) {
            // The old address serves only as a key here, since the block may have moved. A null
            // block is a fresh allocation and is entered as new.
            auto known = state.blocks.find(block);
            // A block from before the run stays outside the accounting.
            if (known != state.blocks.end() || !block) {
                if (known != state.blocks.end()) state.blocks.erase(known);
                state.blocks[moved] = size;
            }
        }
        return moved;
    }

    static void release(void* block) {
        note("release");
        // Erasing an address that is not in the map does nothing, so null or a block from before
        // the run may be released here without upsetting the counts.
        if (tracked) state.blocks.erase(block);
        state.real.release(block);
    }

    // Locks.
    static int lockInit(PlatformLock* lock) {
        note("lockInit");
        // This failure is told by the return value alone; no last error is set.
        if (failHere(Call::LockInit)) return -1;
        int result = state.real.lockInit(lock);
        if (tracked && result == 0) state.locks.insert(lock);
        return result;
    }

    static void lockEnter(PlatformLock* lock) {
        state.real.lockEnter(lock);
        if (tracked) ++state.holds[lock];
    }

    static void lockLeave(PlatformLock* lock) {
        // The holds are kept only for the tracked thread, so a lock must be entered and left on
        // that thread to balance out.
        if (tracked) --state.holds[lock];
        state.real.lockLeave(lock);
    }

    static void lockDelete(PlatformLock* lock) {
        note("lockDelete");
        // The entry in holds is left alone, so a lock deleted while still entered is reported as
        // not left.
        if (tracked) state.locks.erase(lock);
        state.real.lockDelete(lock);
    }

    static void sleepMs(uint32_t ms) {
        note("sleepMs", ms);
        // The delay is real, so a failure that sends the code into a waiting retry counts towards
        // the time runSweep measures.
        state.real.sleepMs(ms);
    }

    static void consoleWrite(const char* text) {
        note("consoleWrite", 0, text);
        state.real.consoleWrite(text);
    }
    static void errorWrite(const char* text) {
        note("errorWrite", 0, text);
        state.real.errorWrite(text);
    }

    // Socket layer.
    static int socketStartup(uint16_t requested, uint16_t* granted) {
        note("socketStartup", requested);
        // Startup returns its error code directly, unlike the other socket calls, which return -1
        // and leave the code in the last socket error. The granted version is not written.
        if (failHere(Call::SocketStartup)) return static_cast<int>(errorFor(Call::SocketStartup));
        return state.real.socketStartup(requested, granted);
    }

    static int socketCleanup() {
        note("socketCleanup");
        if (failHere(Call::SocketCleanup)) {
            failSocket(Call::SocketCleanup);
            return -1;
        }
        return state.real.socketCleanup();
    }

    static int parseIPv4(const char* text, uint32_t* address) {
        note("parseIPv4");
        if (failHere(Call::ParseIPv4)) {
            failSocket(Call::ParseIPv4);
            return -1;
        }
        return state.real.parseIPv4(text, address);
    }

    static PlatformSocket socketCreateStream() {
        note("socketCreateStream");
        if (failHere(Call::SocketCreateStream)) {
            failSocket(Call::SocketCreateStream);
            return PLATFORM_INVALID_SOCKET;
        }
        PlatformSocket sock = state.real.socketCreateStream();
        // Only a socket that was really created enters the accounting; the invalid marker must
        // not, or endRun would report it as left open.
        if (tracked && sock != PLATFORM_INVALID_SOCKET) state.sockets.insert(sock);
        return sock;
    }

    static int socketSetNoDelay(PlatformSocket sock, int on) {
        note("socketSetNoDelay", sock);
        if (failHere(Call::SocketSetNoDelay)) {
            failSocket(Call::SocketSetNoDelay);
            return -1;
        }
        return state.real.socketSetNoDelay(sock, on);
    }

    static int socketSetTimeout(PlatformSocket sock, PlatformSocketTimeout which, uint32_t ms) {
        note("socketSetTimeout", sock);
        if (failHere(Call::SocketSetTimeout)) {
            failSocket(Call::SocketSetTimeout);
            return -1;
        }
        return state.real.socketSetTimeout(sock, which, ms);
    }

    static int socketConnect(PlatformSocket sock, uint32_t address, uint16_t port) {
        note("socketConnect", sock);
        if (failHere(Call::SocketConnect)) {
            failSocket(Call::SocketConnect);
            return -1;
        }
        return state.real.socketConnect(sock, address, port);
    }

    static int socketClose(PlatformSocket sock) {
        note("socketClose", sock);
        if (failHere(Call::SocketClose)) {
            // The real close is not called, so the socket stays open and stays in the accounting.
            // Unless the code closes it again or the test calls closeOrphans, endRun lists it
            // among the leftovers.
            state.failedSocketCloses.insert(sock);
            failSocket(Call::SocketClose);
            return -1;
        }
        int result = state.real.socketClose(sock);
        // A close that really failed keeps the socket in the accounting. A successful retry also
        // clears the earlier injected failure, so closeOrphans will not close that number a second
        // time.
        if (tracked && result == 0) {
            state.sockets.erase(sock);
            state.failedSocketCloses.erase(sock);
        }
        return result;
    }

    static int socketShutdown(PlatformSocket sock) {
        note("socketShutdown", sock);
        if (failHere(Call::SocketShutdown)) {
            failSocket(Call::SocketShutdown);
            return -1;
        }
        return state.real.socketShutdown(sock);
    }

    static int socketSend(PlatformSocket sock, const void* data, int length) {
        note("socketSend", sock);
        // An injected failure sends nothing, so the peer sees no part of the message.
        if (failHere(Call::SocketSend)) {
            failSocket(Call::SocketSend);
            return -1;
        }
        return state.real.socketSend(sock, data, length);
    }

    static int socketReceive(PlatformSocket sock, void* buffer, int length) {
        note("socketReceive", sock);
        // The buffer is left untouched and data that has already arrived stays queued for the next
        // receive.
        if (failHere(Call::SocketReceive)) {
            failSocket(Call::SocketReceive);
            return -1;
        }
        return state.real.socketReceive(sock, buffer, length);
    }

    static int socketReceiveNoWait(PlatformSocket sock, void* buffer, int length) {
        note("socketReceiveNoWait", sock);
        if (failHere(Call::SocketReceiveNoWait)) {
            failSocket(Call::SocketReceiveNoWait);
            return -1;
        }
        return state.real.socketReceiveNoWait(sock, buffer, length);
    }

    static int socketWaitReadable(PlatformSocket sock, uint32_t timeoutMs) {
        note("socketWaitReadable", sock);
        if (failHere(Call::SocketWaitReadable)) {
            failSocket(Call::SocketWaitReadable);
            return -1;
        }
        return state.real.socketWaitReadable(sock, timeoutMs);
    }

    // Serial ports.

    static PlatformHandle serialOpen(const char* name) {
        note("serialOpen");
        if (failHere(Call::SerialOpen)) {
            failSystem(Call::SerialOpen);
            return PLATFORM_INVALID_HANDLE;
        }
        PlatformHandle port = state.real.serialOpen(name);
        if (tracked && port != PLATFORM_INVALID_HANDLE) state.ports.insert(port);
        return port;
    }

    static int serialSetupQueues(PlatformHandle port, uint32_t in, uint32_t out) {
        note("serialSetupQueues", portValue(port));
        // The serial calls report failure with 0 and success with another value, the reverse of
        // the socket calls, where -1 is the failure and 0 the usual success.
        if (failHere(Call::SerialSetupQueues)) {
            failSystem(Call::SerialSetupQueues);
            return 0;
        }
        return state.real.serialSetupQueues(port, in, out);
    }

    static int serialPurge(PlatformHandle port, uint32_t flags) {
        note("serialPurge", flags);
        if (failHere(Call::SerialPurge)) {
            failSystem(Call::SerialPurge);
            return 0;
        }
        return state.real.serialPurge(port, flags);
    }

    static int serialSetLine(PlatformHandle port, int32_t baudRate) {
        // The cast widens with the sign, so a rate of -1 is recorded as the largest 64-bit value
        // and not as 4294967295.
        note("serialSetLine", static_cast<uint64_t>(baudRate));
        if (failHere(Call::SerialSetLine)) {
            failSystem(Call::SerialSetLine);
            return 0;
        }
        return state.real.serialSetLine(port, baudRate);
    }

    static int serialSetTimeouts(PlatformHandle port, uint32_t readMs) {
        note("serialSetTimeouts", portValue(port));
        if (failHere(Call::SerialSetTimeouts)) {
            failSystem(Call::SerialSetTimeouts);
            return 0;
        }
        return state.real.serialSetTimeouts(port, readMs);
    }

    static int serialWrite(PlatformHandle port, const void* data, uint32_t length, uint32_t* written) {
        note("serialWrite", portValue(port));
        if (failHere(Call::SerialWrite)) {
            // The count is cleared so that a caller that looks at it after the failure finds no
            // bytes written instead of a stale value. The pointer may be null.
            if (written) *written = 0;
            failSystem(Call::SerialWrite);
            return 0;
        }
        return state.real.serialWrite(port, data, length, written);
    }

    static int serialRead(PlatformHandle port, void* buffer, uint32_t length, uint32_t* read, uint32_t maxWaitMs) {
        note("serialRead", portValue(port));
        if (failHere(Call::SerialRead)) {
            if (read) *read = 0;
            failSystem(Call::SerialRead);
            return 0;
        }
        return state.real.serialRead(port, buffer, length, read, maxWaitMs);
    }

    static int serialCancelIo(PlatformHandle port) {
        note("serialCancelIo", portValue(port));
        if (failHere(Call::SerialCancelIo)) {
            failSystem(Call::SerialCancelIo);
            return 0;
        }
        return state.real.serialCancelIo(port);
    }

    static int serialInterrupt(PlatformHandle port) {
        note("serialInterrupt", portValue(port));
        if (failHere(Call::SerialInterrupt)) {
            failSystem(Call::SerialInterrupt);
            return 0;
        }
        return state.real.serialInterrupt(port);
    }

    static int serialClose(PlatformHandle port) {
        note("serialClose", portValue(port));
        if (failHere(Call::SerialClose)) {
            // As with socketClose, the port stays really open and in the accounting until a retry
            // succeeds or closeOrphans closes it.
            state.failedPortCloses.insert(port);
            failSystem(Call::SerialClose);
            return 0;
        }
        int result = state.real.serialClose(port);
        if (tracked && result != 0) {
            state.ports.erase(port);
            state.failedPortCloses.erase(port);
        }
        return result;
    }

    // Clock and files.

    static int localTime(int64_t seconds, PlatformLocalTime* out) {
        note("localTime");
        // Only -1 comes back: neither the output nor a last error is written.
        if (failHere(Call::LocalTime)) return -1;
        return state.real.localTime(seconds, out);
    }

    static uint32_t fileAttributes(const char* path) {
        note("fileAttributes");
        if (failHere(Call::FileAttributes)) {
            failSystem(Call::FileAttributes);
            return PLATFORM_INVALID_FILE_ATTRIBUTES;
        }
        return state.real.fileAttributes(path);
    }

    static char* fullPath(const char* path, int* errnoOut) {
        note("fullPath");
        if (failHere(Call::FullPath)) {
            // The errno travels through the out parameter, which may be null, and not through the
            // last system error.
            if (errnoOut) *errnoOut = static_cast<int>(errorFor(Call::FullPath));
            return nullptr;
        }
        return state.real.fullPath(path, errnoOut);
    }

    static int makeDirectory(const char* path) {
        note("makeDirectory");
        // The error number is itself the return value here, so a code set to 0 with setError would
        // read as success.
        if (failHere(Call::MakeDirectory)) return static_cast<int>(errorFor(Call::MakeDirectory));
        return state.real.makeDirectory(path);
    }

    static PlatformFile fileOpenAppend(const char* path) {
        note("fileOpenAppend");
        if (failHere(Call::FileOpenAppend)) {
            failSystem(Call::FileOpenAppend);
            return nullptr;
        }
        PlatformFile file = state.real.fileOpenAppend(path);
        if (tracked && file) state.files.insert(file);
        return file;
    }

    static int fileWrite(PlatformFile file, const char* text) {
        note("fileWrite");
        if (failHere(Call::FileWrite)) {
            failSystem(Call::FileWrite);
            return -1;
        }
        return state.real.fileWrite(file, text);
    }

    static int fileFlush(PlatformFile file) {
        note("fileFlush");
        if (failHere(Call::FileFlush)) {
            failSystem(Call::FileFlush);
            return -1;
        }
        return state.real.fileFlush(file);
    }

    static int fileClose(PlatformFile file) {
        note("fileClose");
        // A C stream is gone after fclose whatever it reports, so a failed close releases it too.
        bool fail = failHere(Call::FileClose);
        if (tracked) state.files.erase(file);
        // The real close runs even when a failure is to be reported, or the stream would leak. The
        // error is set after it, so that the real close cannot overwrite it.
        int result = state.real.fileClose(file);
        if (!fail) return result;
        failSystem(Call::FileClose);
        return -1;
    }
};

// Forgets one run but keeps what belongs to the injector: the real table, the error codes chosen
// with setError and whether recording is on.
void clearRun() {
    state.armed = false;
    state.failAt = 0;
    state.onlyCall = Call::Count;
    state.failable = 0;
    for (int& n : state.perCall) n = 0;
    state.faulted = false;
    state.fault = {Call::Count, 0, 0};
    state.blocks.clear();
    state.sockets.clear();
    state.ports.clear();
    state.files.clear();
    state.locks.clear();
    state.holds.clear();
    state.failedSocketCloses.clear();
    state.failedPortCloses.clear();
    state.recorded.clear();
}

}  // namespace

const char* callName(Call call) {
    int kind = static_cast<int>(call);
    // The range check covers Call::Count, which an empty Fault carries, and prints it as "none".
    return kind >= 0 && kind < kCalls ? kCallNames[kind] : "none";
}

std::string describe(const Fault& fault) {
    std::ostringstream out;
    // The fault {Allocate, 3, 2} reads "call 3 failed: allocate #2": the third failable call, and
    // the second allocate.
    out << "call " << fault.index << " failed: " << callName(fault.call) << " #" << fault.occurrence;
    return out.str();
}

bool Leftovers::empty() const {
    // The bytes are not tested because the number of blocks decides: a leaked block of size 0 is
    // still a leak.
    return heapBlocks == 0 && sockets.empty() && ports.empty() && files == 0 && locks == 0 && locksHeld == 0;
}

std::string Leftovers::describe() const {
    std::ostringstream out;
    out << heapBlocks << " heap blocks (" << heapBytes << " bytes), " << sockets.size() << " sockets, " << ports.size()
        << " ports, " << files << " files, " << locks << " locks not deleted, " << locksHeld << " locks not left";
    return out.str();
}

Injector::Injector() {
    state = State();
    // The real table must be copied before the shims replace it. Creating a second injector while
    // one is alive would copy the shims as the real table, and they would then call themselves
    // without end.
    state.real = platformOps();
    for (int i = 0; i < kCalls; ++i) state.errors[i] = defaultError(static_cast<Call>(i));
    platformOps() = Shims::table();
    state.installed = true;
}

Injector::~Injector() {
    // This clears the flag of the destroying thread only, so the injector should be destroyed on
    // the thread that began the run.
    tracked = false;
    platformOps() = state.real;
    state.installed = false;
}

void Injector::setError(Call call, uint32_t code) { state.errors[static_cast<int>(call)] = code; }
uint32_t Injector::errorOf(Call call) const { return state.errors[static_cast<int>(call)]; }

void Injector::beginRun() {
    // Things taken before this point are outside the accounting; things taken from here on must be
    // given back before endRun.
    clearRun();
    tracked = true;
}

void Injector::armOnly(Call call, int occurrence) {
    // arm() resets onlyCall, so the kind has to be set after it.
    arm(occurrence);
    state.onlyCall = call;
}

void Injector::arm(int failAt) {
    state.onlyCall = Call::Count;
    state.failAt = failAt;
    // Only the counters start again. The blocks, sockets and locks entered since beginRun stay, so
    // what prepare took is still checked at the end.
    state.failable = 0;
    for (int& n : state.perCall) n = 0;
    state.faulted = false;
    state.armed = true;
}

// The counts and the fault stay readable until the next arm() or beginRun().
void Injector::disarm() { state.armed = false; }

Leftovers Injector::endRun() {
    Leftovers left;
    left.heapBlocks = state.blocks.size();
    for (const auto& block : state.blocks) left.heapBytes += block.second;
    left.sockets.assign(state.sockets.begin(), state.sockets.end());
    left.ports.assign(state.ports.begin(), state.ports.end());
    left.files = state.files.size();
    left.locks = state.locks.size();
    for (const auto& hold : state.holds) {
        // Any imbalance counts, whether a lock was entered too often or left too often.
        if (hold.second != 0) ++left.locksHeld;
    }
    // From here on the thread's calls go uncounted. The sets themselves are kept until the next
    // beginRun, so closeOrphans still works after this.
    tracked = false;
    state.armed = false;
    return left;
}

int Injector::failableCalls() const { return state.failable; }
const Fault* Injector::fault() const { return state.faulted ? &state.fault : nullptr; }

int Injector::closeOrphans() {
    int closed = 0;
    for (PlatformSocket sock : state.failedSocketCloses) {
        // The real close is called directly, so it can be neither failed nor recorded. The socket
        // leaves the accounting even if that close fails, but only a successful one is counted.
        // Called before endRun, this keeps deliberately failed closes out of the leftovers.
        if (state.sockets.erase(sock) && state.real.socketClose(sock) == 0) ++closed;
    }
    for (PlatformHandle port : state.failedPortCloses) {
        if (state.ports.erase(port) && state.real.serialClose(port) != 0) ++closed;
    }
    state.failedSocketCloses.clear();
    state.failedPortCloses.clear();
    return closed;
}

void Injector::record(bool on) {
    // Turning recording off keeps the list for reading; turning it on starts a new one. beginRun
    // empties it too, so it must be read before the next run.
    if (on) state.recorded.clear();
    state.recording = on;
}

const std::vector<RecordedCall>& Injector::recorded() const { return state.recorded; }
const PlatformOps& Injector::real() const { return state.real; }

std::string SweepSummary::describe() const {
    std::ostringstream out;
    out << injectionPoints << " injection points";
    // The first entry opens the bracket and later ones follow a comma, as in "7 injection points
    // (allocate 4, lockInit 3)".
    const char* separator = " (";
    for (const auto& entry : pointsPerCall) {
        out << separator << callName(entry.first) << " " << entry.second;
        separator = ", ";
    }
    if (!pointsPerCall.empty()) out << ")";
    if (!finished) out << ", unfinished";
    return out.str();
}

SweepSummary runSweep(Injector& injector, const Scenario& scenario, int maxRuns) {
    SweepSummary summary;
    // Run n fails the nth failable call, and the sweep ends with the first run in which nothing
    // was left to fail. With three failable calls, runs 1 to 3 each fail one and run 4 passes
    // untouched, so maxRuns must be at least 4 to finish.
    for (int n = 1; n <= maxRuns; ++n) {
        if (scenario.setUp) scenario.setUp();
        injector.beginRun();
        if (scenario.prepare) scenario.prepare();
        // A fatal failure in prepare leaves nothing sensible to act on. Only restore runs then,
        // without verify or cleanUp, and the sweep also counts as unfinished.
        if (::testing::Test::HasFatalFailure()) {
            injector.endRun();
            if (scenario.restore) scenario.restore();
            break;
        }
        injector.arm(n);
        auto started = std::chrono::steady_clock::now();
        // Unlike the other steps, act is called without a check, so a scenario has to provide it.
        int result = scenario.act();
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        // Disarmed before verify and cleanUp, so their own platform calls cannot fail, while the
        // accounting still sees what they release.
        injector.disarm();
        const Fault* fault = injector.fault();
        // A copy, because the pointer leads into the shared state, which changes if verify arms
        // the injector again.
        Fault seen = fault ? *fault : Fault{Call::Count, 0, 0};
        // A failure that makes a path wait is worth knowing even when its result is right.
        if (took.count() >= kSlowRunMs) {
            std::printf("[ slow     ] %s, run %d (%s): %lld ms\n", scenario.name.c_str(), n,
                        fault ? describe(seen).c_str() : "nothing failed", static_cast<long long>(took.count()));
        }
        {
            SCOPED_TRACE(scenario.name + ", run " + std::to_string(n) + ": " +
                         (fault ? describe(seen) : std::string("nothing failed")));
            if (scenario.verify) scenario.verify(fault ? &seen : nullptr, result);
            if (scenario.cleanUp) scenario.cleanUp();
            // Taken after cleanUp, so that only what the scenario failed to give back counts, and
            // before restore, whose calls stay outside the accounting.
            Leftovers left = injector.endRun();
            EXPECT_TRUE(left.empty()) << "left held: " << left.describe();
            if (scenario.restore) scenario.restore();
        }
        if (!fault) {
            summary.finished = true;
            break;
        }
        ++summary.injectionPoints;
        ++summary.pointsPerCall[seen.call];
        // Ordinary expectation failures let the sweep go on and show the other failing points; a
        // fatal one stops it, and the check below then reports it as unfinished too.
        if (::testing::Test::HasFatalFailure()) break;
    }
    EXPECT_TRUE(summary.finished) << scenario.name << ": stopped before a run with nothing left to fail";
    std::printf("[ sweep    ] %s: %s\n", scenario.name.c_str(), summary.describe().c_str());
    ::testing::Test::RecordProperty("injection_points", summary.injectionPoints);
    return summary;
}

void expectResult(const ExpectedResults& expected, const Fault* fault, int result) {
    if (!fault) {
        EXPECT_EQ(result, expected.noFault) << "with nothing failed";
        return;
    }
    // The most specific entry wins: if byCall gives a result for SocketSend and byOccurrence
    // another for {SocketSend, 2}, the second send uses the latter and the first send the former.
    auto byOccurrence = expected.byOccurrence.find({fault->call, fault->occurrence});
    if (byOccurrence != expected.byOccurrence.end()) {
        EXPECT_EQ(result, byOccurrence->second) << describe(*fault);
        return;
    }
    auto byCall = expected.byCall.find(fault->call);
    if (byCall == expected.byCall.end()) {
        // A kind with no entry fails the test, so a platform call newly reached by a scenario
        // needs a decision about its result.
        ADD_FAILURE() << "no expected result for a failed " << callName(fault->call) << " (got " << result << ")";
        return;
    }
    EXPECT_EQ(result, byCall->second) << describe(*fault);
}

// The return value tells whether a check was possible at all; *leaks means something only when it
// is true. The recoverable check lets the process go on after finding leaks, so the test can
// report them itself.
bool leakSanitizerCheck(bool* leaks) {
#if defined(FAULT_SWEEP_LSAN)
    *leaks = __lsan_do_recoverable_leak_check() != 0;
    return true;
#else
    *leaks = false;
    return false;
#endif
}

}  // namespace fault_sweep
