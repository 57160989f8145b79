// Counting wrappers around the platform entries the soak watches. Each calls
// the backend's own entry and only notes what happened.
#include "soak_platform.h"

#include <atomic>
#include <chrono>

#include "platform/platform.h"
#include "platform_slots.h"

namespace soak {

namespace {

// Puts a table of wrappers in place of the live platform table and keeps a copy of the backend's
// entries for them to call. The counters are atomic and shared by all threads, while the time of
// the last send is kept per thread, so one thread's traffic cannot stand in for another's. A
// measured call starts with beginCall, runs through the wrappers, and is then read with
// lastSendEndMs.
PlatformOps original;
std::atomic<long> blocks{0};
std::atomic<long> sockets{0};
std::atomic<long> ports{0};
std::atomic<long> console{0};
std::atomic<long> errors{0};
thread_local int64_t lastSendEnd = -1;

struct Counted : platform_slots::Forwarding<Counted> {
    static const PlatformOps& real() { return original; }

    static void* allocate(size_t size) {
        void* block = real().allocate(size);
        if (block) ++blocks;
        return block;
    }

    // Only growth from null adds a block; resizing a live one leaves the count as it was.
    static void* reallocate(void* block, size_t size) {
        void* moved = real().reallocate(block, size);
        if (!block && moved) ++blocks;
        return moved;
    }

    // A non-null block from before install also counts down, so the wrappers must be in place
    // first.
    static void release(void* block) {
        if (block) --blocks;
        real().release(block);
    }

    static PlatformSocket socketCreateStream() {
        PlatformSocket sock = real().socketCreateStream();
        if (sock != PLATFORM_INVALID_SOCKET) ++sockets;
        return sock;
    }

    static int socketClose(PlatformSocket sock) {
        int result = real().socketClose(sock);
        // A failed close leaves the socket counted as live.
        if (result == 0) --sockets;
        return result;
    }

    static int socketSend(PlatformSocket sock, const void* data, int length) {
        int result = real().socketSend(sock, data, length);
        // Noted after the backend returns, whether the send succeeded or failed.
        lastSendEnd = steadyMs();
        return result;
    }

    static PlatformHandle serialOpen(const char* name) {
        PlatformHandle port = real().serialOpen(name);
        if (port != PLATFORM_INVALID_HANDLE) ++ports;
        return port;
    }

    static int serialClose(PlatformHandle port) {
        int result = real().serialClose(port);
        // Serial calls report success as nonzero, the reverse of the socket calls.
        if (result) --ports;
        return result;
    }

    static int serialWrite(PlatformHandle port, const void* data, uint32_t length, uint32_t* written) {
        int result = real().serialWrite(port, data, length, written);
        lastSendEnd = steadyMs();
        return result;
    }

    // One write of the log may carry several lines.
    static void consoleWrite(const char* text) {
        // Counts line ends, so "a\nb\n" adds 2 and text without a newline adds none.
        for (const char* c = text; c && *c; ++c) {
            if (*c == '\n') ++console;
        }
    }
    static void errorWrite(const char*) { ++errors; }
};

}  // namespace

int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void PlatformWatch::install() {
    // The copy comes first because the wrappers forward to it. A second install would copy the
    // wrappers themselves, and each forwarded call would then recurse.
    original = platformOps();
    platformOps() = Counted::table();
}

long PlatformWatch::liveBlocks() { return blocks; }
long PlatformWatch::liveSockets() { return sockets; }
long PlatformWatch::livePorts() { return ports; }
long PlatformWatch::consoleLines() { return console; }
long PlatformWatch::errorLines() { return errors; }
void PlatformWatch::beginCall() { lastSendEnd = -1; }
int64_t PlatformWatch::lastSendEndMs() { return lastSendEnd; }

}  // namespace soak
