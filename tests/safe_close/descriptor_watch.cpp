// The descriptor watch: wrappers over the socket and serial entries that keep,
// per descriptor, whether it is open and how many calls are inside it.
#include "descriptor_watch.h"

#include <map>
#include <mutex>

namespace plc_links {

namespace {

struct Descriptor {
    bool open = false;
    int inside = 0;
};

struct WatchState {
    PlatformOps saved = {};
    std::mutex mutex;
    std::map<uint64_t, Descriptor> sockets;
    std::map<uint64_t, Descriptor> ports;
    std::vector<std::string> violations;
    int shutdowns = 0;
    std::function<void(PlatformLock*)> lockHook;
};

WatchState* watch = nullptr;
thread_local bool markedThread = false;

uint64_t valueOf(PlatformHandle port) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(port)); }

// One call on a descriptor, from entry to exit.
class Use {
public:
    Use(std::map<uint64_t, Descriptor>& table, uint64_t value, const char* what) : table_(table), value_(value) {
        std::lock_guard<std::mutex> lock(watch->mutex);
        auto found = table_.find(value_);
        if (found == table_.end()) {
            // A descriptor from before the watch: open as far as anyone can tell.
            found = table_.emplace(value_, Descriptor()).first;
            found->second.open = true;
        } else if (!found->second.open) {
            watch->violations.push_back(std::string(what) + " on descriptor " + std::to_string(value_) +
                                        " after its close");
        }
        ++found->second.inside;
    }
    ~Use() {
        std::lock_guard<std::mutex> lock(watch->mutex);
        --table_[value_].inside;
    }

private:
    std::map<uint64_t, Descriptor>& table_;
    uint64_t value_;
};

void opened(std::map<uint64_t, Descriptor>& table, uint64_t value) {
    std::lock_guard<std::mutex> lock(watch->mutex);
    table[value].open = true;
}

// Called before the real close: another call still inside is a violation.
void closing(std::map<uint64_t, Descriptor>& table, uint64_t value, const char* what) {
    std::lock_guard<std::mutex> lock(watch->mutex);
    auto found = table.find(value);
    if (found != table.end() && found->second.inside > 0) {
        watch->violations.push_back(std::string(what) + " of descriptor " + std::to_string(value) + " while " +
                                    std::to_string(found->second.inside) + " calls were inside it");
    }
}

void closed(std::map<uint64_t, Descriptor>& table, uint64_t value) {
    std::lock_guard<std::mutex> lock(watch->mutex);
    table[value].open = false;
}

PlatformSocket watchCreate() {
    PlatformSocket sock = watch->saved.socketCreateStream();
    if (sock != PLATFORM_INVALID_SOCKET) opened(watch->sockets, sock);
    return sock;
}

int watchClose(PlatformSocket sock) {
    closing(watch->sockets, sock, "close");
    int result = watch->saved.socketClose(sock);
    if (result == 0) closed(watch->sockets, sock);
    return result;
}

int watchShutdown(PlatformSocket sock) {
    {
        std::lock_guard<std::mutex> lock(watch->mutex);
        ++watch->shutdowns;
    }
    Use use(watch->sockets, sock, "shutdown");
    return watch->saved.socketShutdown(sock);
}

int watchNoDelay(PlatformSocket sock, int on) {
    Use use(watch->sockets, sock, "setNoDelay");
    return watch->saved.socketSetNoDelay(sock, on);
}

int watchTimeout(PlatformSocket sock, PlatformSocketTimeout which, uint32_t ms) {
    Use use(watch->sockets, sock, "setTimeout");
    return watch->saved.socketSetTimeout(sock, which, ms);
}

int watchConnect(PlatformSocket sock, uint32_t address, uint16_t port) {
    Use use(watch->sockets, sock, "connect");
    return watch->saved.socketConnect(sock, address, port);
}

int watchSend(PlatformSocket sock, const void* data, int length) {
    Use use(watch->sockets, sock, "send");
    return watch->saved.socketSend(sock, data, length);
}

int watchReceive(PlatformSocket sock, void* buffer, int length) {
    Use use(watch->sockets, sock, "receive");
    return watch->saved.socketReceive(sock, buffer, length);
}

int watchReceiveNoWait(PlatformSocket sock, void* buffer, int length) {
    Use use(watch->sockets, sock, "receiveNoWait");
    return watch->saved.socketReceiveNoWait(sock, buffer, length);
}

int watchWaitReadable(PlatformSocket sock, uint32_t timeoutMs) {
    Use use(watch->sockets, sock, "waitReadable");
    return watch->saved.socketWaitReadable(sock, timeoutMs);
}

PlatformHandle watchSerialOpen(const char* name) {
    PlatformHandle port = watch->saved.serialOpen(name);
    if (port != PLATFORM_INVALID_HANDLE) opened(watch->ports, valueOf(port));
    return port;
}

int watchSerialSetupQueues(PlatformHandle port, uint32_t in, uint32_t out) {
    Use use(watch->ports, valueOf(port), "setupQueues");
    return watch->saved.serialSetupQueues(port, in, out);
}

int watchSerialPurge(PlatformHandle port, uint32_t flags) {
    Use use(watch->ports, valueOf(port), "purge");
    return watch->saved.serialPurge(port, flags);
}

int watchSerialSetLine(PlatformHandle port, int32_t baudRate) {
    Use use(watch->ports, valueOf(port), "setLine");
    return watch->saved.serialSetLine(port, baudRate);
}

int watchSerialSetTimeouts(PlatformHandle port, uint32_t readMs) {
    Use use(watch->ports, valueOf(port), "setTimeouts");
    return watch->saved.serialSetTimeouts(port, readMs);
}

int watchSerialWrite(PlatformHandle port, const void* data, uint32_t length, uint32_t* written) {
    Use use(watch->ports, valueOf(port), "write");
    return watch->saved.serialWrite(port, data, length, written);
}

int watchSerialRead(PlatformHandle port, void* buffer, uint32_t length, uint32_t* read, uint32_t maxWaitMs) {
    Use use(watch->ports, valueOf(port), "read");
    return watch->saved.serialRead(port, buffer, length, read, maxWaitMs);
}

int watchSerialCancelIo(PlatformHandle port) {
    Use use(watch->ports, valueOf(port), "cancelIo");
    return watch->saved.serialCancelIo(port);
}

int watchSerialInterrupt(PlatformHandle port) {
    Use use(watch->ports, valueOf(port), "interrupt");
    return watch->saved.serialInterrupt(port);
}

int watchSerialClose(PlatformHandle port) {
    closing(watch->ports, valueOf(port), "close");
    int result = watch->saved.serialClose(port);
    if (result != 0) closed(watch->ports, valueOf(port));
    return result;
}

void watchLockEnter(PlatformLock* lock) {
    if (markedThread && watch->lockHook) watch->lockHook(lock);
    watch->saved.lockEnter(lock);
}

}  // namespace

DescriptorWatch::DescriptorWatch() {
    watch = new WatchState;
    watch->saved = platformOps();
    PlatformOps& ops = platformOps();
    ops.socketCreateStream = watchCreate;
    ops.socketClose = watchClose;
    ops.socketShutdown = watchShutdown;
    ops.socketSetNoDelay = watchNoDelay;
    ops.socketSetTimeout = watchTimeout;
    ops.socketConnect = watchConnect;
    ops.socketSend = watchSend;
    ops.socketReceive = watchReceive;
    ops.socketReceiveNoWait = watchReceiveNoWait;
    ops.socketWaitReadable = watchWaitReadable;
    ops.serialOpen = watchSerialOpen;
    ops.serialSetupQueues = watchSerialSetupQueues;
    ops.serialPurge = watchSerialPurge;
    ops.serialSetLine = watchSerialSetLine;
    ops.serialSetTimeouts = watchSerialSetTimeouts;
    ops.serialWrite = watchSerialWrite;
    ops.serialRead = watchSerialRead;
    ops.serialCancelIo = watchSerialCancelIo;
    ops.serialInterrupt = watchSerialInterrupt;
    ops.serialClose = watchSerialClose;
    ops.lockEnter = watchLockEnter;
}

DescriptorWatch::~DescriptorWatch() {
    platformOps() = watch->saved;
    delete watch;
    watch = nullptr;
}

std::vector<std::string> DescriptorWatch::violations() const {
    std::lock_guard<std::mutex> lock(watch->mutex);
    return watch->violations;
}

int DescriptorWatch::shutdowns() const {
    std::lock_guard<std::mutex> lock(watch->mutex);
    return watch->shutdowns;
}

void DescriptorWatch::onLockEnter(std::function<void(PlatformLock*)> hook) { watch->lockHook = std::move(hook); }

void DescriptorWatch::markThread(bool on) { markedThread = on; }

}  // namespace plc_links
