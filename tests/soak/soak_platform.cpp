// Counting wrappers around the platform entries the soak watches. Each calls
// the backend's own entry and only notes what happened.
#include "soak_platform.h"

#include <atomic>
#include <chrono>

#include "platform/platform.h"

namespace soak {

namespace {

PlatformOps original;
std::atomic<long> blocks{0};
std::atomic<long> sockets{0};
std::atomic<long> ports{0};
std::atomic<long> console{0};
std::atomic<long> errors{0};
thread_local int64_t lastSendEnd = -1;

void* countAllocate(size_t size) {
    void* block = original.allocate(size);
    if (block) ++blocks;
    return block;
}

void* countReallocate(void* block, size_t size) {
    void* moved = original.reallocate(block, size);
    if (!block && moved) ++blocks;
    return moved;
}

void countRelease(void* block) {
    if (block) --blocks;
    original.release(block);
}

PlatformSocket countSocketCreate() {
    PlatformSocket sock = original.socketCreateStream();
    if (sock != PLATFORM_INVALID_SOCKET) ++sockets;
    return sock;
}

int countSocketClose(PlatformSocket sock) {
    int result = original.socketClose(sock);
    if (result == 0) --sockets;
    return result;
}

int timeSend(PlatformSocket sock, const void* data, int length) {
    int result = original.socketSend(sock, data, length);
    lastSendEnd = steadyMs();
    return result;
}

PlatformHandle countSerialOpen(const char* name) {
    PlatformHandle port = original.serialOpen(name);
    if (port != PLATFORM_INVALID_HANDLE) ++ports;
    return port;
}

int countSerialClose(PlatformHandle port) {
    int result = original.serialClose(port);
    if (result) --ports;
    return result;
}

int timeWrite(PlatformHandle port, const void* data, uint32_t length, uint32_t* written) {
    int result = original.serialWrite(port, data, length, written);
    lastSendEnd = steadyMs();
    return result;
}

// One write of the log may carry several lines.
void countConsole(const char* text) {
    for (const char* c = text; c && *c; ++c) {
        if (*c == '\n') ++console;
    }
}
void countError(const char*) { ++errors; }

}  // namespace

int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void PlatformWatch::install() {
    PlatformOps& ops = platformOps();
    original = ops;
    ops.allocate = countAllocate;
    ops.reallocate = countReallocate;
    ops.release = countRelease;
    ops.socketCreateStream = countSocketCreate;
    ops.socketClose = countSocketClose;
    ops.socketSend = timeSend;
    ops.serialOpen = countSerialOpen;
    ops.serialClose = countSerialClose;
    ops.serialWrite = timeWrite;
    ops.consoleWrite = countConsole;
    ops.errorWrite = countError;
}

long PlatformWatch::liveBlocks() { return blocks; }
long PlatformWatch::liveSockets() { return sockets; }
long PlatformWatch::livePorts() { return ports; }
long PlatformWatch::consoleLines() { return console; }
long PlatformWatch::errorLines() { return errors; }
void PlatformWatch::beginCall() { lastSendEnd = -1; }
int64_t PlatformWatch::lastSendEndMs() { return lastSendEnd; }

}  // namespace soak
