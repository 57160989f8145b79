// Small pieces of the family suites.
#include "link_helpers.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {

// Table slots are plain function pointers with no context argument, so the shims keep their count
// and the real operations in file-level variables. One ConnectCounter at a time may therefore
// live.
std::atomic<int> connectAttempts{0};
PlatformSocket (*realCreateStream)() = nullptr;
int (*realConnect)(PlatformSocket, uint32_t, uint16_t) = nullptr;

PlatformSocket countingCreateStream() {
    // Counted before the real call, so a failed attempt counts too; creating one socket and
    // connecting it adds 2.
    ++connectAttempts;
    return realCreateStream();
}

int countingConnect(PlatformSocket sock, uint32_t address, uint16_t port) {
    ++connectAttempts;
    return realConnect(sock, address, port);
}

std::atomic<int> socketCloses{0};
int (*realSocketClose)(PlatformSocket) = nullptr;

int countingSocketClose(PlatformSocket sock) {
    ++socketCloses;
    return realSocketClose(sock);
}

}  // namespace

PlcHandle unknownHandle() { return -12345; }

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t millisecondsSince(int64_t startMs) { return nowMs() - startMs; }

bool waitFor(const std::function<bool()>& done, int timeoutMs) {
    int64_t end = nowMs() + timeoutMs;
    while (!done()) {
        // One last check after the deadline, so an event that arrived during the final sleep still
        // counts as in time.
        if (nowMs() >= end) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

ConnectCounter::ConnectCounter() {
    connectAttempts = 0;
    // The real pointers are stored before the shims go in, as a shim may be called as soon as it
    // is in the table.
    realCreateStream = override_.original().socketCreateStream;
    realConnect = override_.original().socketConnect;
    override_.ops().socketCreateStream = countingCreateStream;
    override_.ops().socketConnect = countingConnect;
}

int ConnectCounter::attempts() const { return connectAttempts.load(); }

SocketCloseCounter::SocketCloseCounter() {
    socketCloses = 0;
    realSocketClose = override_.original().socketClose;
    override_.ops().socketClose = countingSocketClose;
}

int SocketCloseCounter::closes() const { return socketCloses.load(); }

int failingSocketClose(PlatformSocket) {
    // Callers read the reason from the socket error code, so it is set before the failure is
    // returned. The socket itself stays open.
    platformOps().setSocketLastError(PLATFORM_WSAENOTSOCK);
    return -1;
}
