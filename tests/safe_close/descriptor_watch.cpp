// The descriptor watch: wrappers over the socket and serial entries that keep,
// per descriptor, whether it is open and how many calls are inside it.
#include "descriptor_watch.h"

#include <map>
#include <mutex>

#include "platform_slots.h"

namespace plc_links {

namespace {

// A default entry is closed with nothing inside, so code that adds one has to set open itself.
// Entries are never erased, which is how a use after the close can still be recognised.
struct Descriptor {
    bool open = false;
    int inside = 0;
};

// The mutex guards both maps, the violations and the shutdown count. The saved table and lockHook
// are read without it, so both must be set before other threads depend on them.
struct WatchState {
    PlatformOps saved = {};
    std::mutex mutex;
    std::map<uint64_t, Descriptor> sockets;
    std::map<uint64_t, Descriptor> ports;
    std::vector<std::string> violations;
    int shutdowns = 0;
    std::function<void(PlatformLock*)> lockHook;
};

// The wrappers are static functions and reach their state only through this pointer, so one watch
// can exist at a time.
WatchState* watch = nullptr;
thread_local bool markedThread = false;

// Gives ports the same key type as sockets. The two keep separate maps, since a socket and a port
// may have equal values.
uint64_t valueOf(PlatformHandle port) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(port)); }

// One call on a descriptor, from entry to exit.
class Use {
public:
    // The mutex is held for the bookkeeping only, not during the real call, so a blocked receive
    // does not keep closing() from reading the count.
    Use(std::map<uint64_t, Descriptor>& table, uint64_t value, const char* what) : table_(table), value_(value) {
        std::lock_guard<std::mutex> lock(watch->mutex);
        auto found = table_.find(value_);
        if (found == table_.end()) {
            // A descriptor from before the watch: open as far as anyone can tell.
            found = table_.emplace(value_, Descriptor()).first;
            found->second.open = true;
        } else if (!found->second.open) {
            // The call is only recorded and still goes ahead. The entry stays closed, so each
            // further call on it adds another violation.
            watch->violations.push_back(std::string(what) + " on descriptor " + std::to_string(value_) +
                                        " after its close");
        }
        ++found->second.inside;
    }
    ~Use() {
        std::lock_guard<std::mutex> lock(watch->mutex);
        // A close in between clears open but keeps the entry, so this lowers the same count the
        // constructor raised.
        --table_[value_].inside;
    }

private:
    std::map<uint64_t, Descriptor>& table_;
    uint64_t value_;
};

// The system may hand out a closed value again: if 7 was closed and comes back from a create, this
// marks it open and later calls on 7 are no violation.
void opened(std::map<uint64_t, Descriptor>& table, uint64_t value) {
    std::lock_guard<std::mutex> lock(watch->mutex);
    table[value].open = true;
}

// Called before the real close: another call still inside is a violation.
void closing(std::map<uint64_t, Descriptor>& table, uint64_t value, const char* what) {
    std::lock_guard<std::mutex> lock(watch->mutex);
    auto found = table.find(value);
    // A descriptor without an entry has had no call under the watch, so there is nothing to
    // report. With two receives inside 7, the text ends "while 2 calls were inside it".
    if (found != table.end() && found->second.inside > 0) {
        watch->violations.push_back(std::string(what) + " of descriptor " + std::to_string(value) + " while " +
                                    std::to_string(found->second.inside) + " calls were inside it");
    }
}

void closed(std::map<uint64_t, Descriptor>& table, uint64_t value) {
    std::lock_guard<std::mutex> lock(watch->mutex);
    // Adds the entry if the descriptor was never seen, so even one opened before the watch is
    // known as closed from here on.
    table[value].open = false;
}

// The socket and serial slots, and the lock enter for the hook; the rest
// forward as they are.
struct Watched : platform_slots::Forwarding<Watched> {
    // Forwarding has to use the saved table: platformOps() now holds these wrappers, and calling
    // through it would recurse.
    static const PlatformOps& real() { return watch->saved; }

    static PlatformSocket socketCreateStream() {
        PlatformSocket sock = real().socketCreateStream();
        if (sock != PLATFORM_INVALID_SOCKET) opened(watch->sockets, sock);
        return sock;
    }

    static int socketClose(PlatformSocket sock) {
        // Counted before the real close, because that close may itself end the calls inside and a
        // later count would miss them.
        closing(watch->sockets, sock, "close");
        int result = real().socketClose(sock);
        // Zero means closed here, while serialClose reports success with a nonzero result. After a
        // failed close the entry stays open.
        if (result == 0) closed(watch->sockets, sock);
        return result;
    }

    static int socketShutdown(PlatformSocket sock) {
        {
            // The inner block releases the mutex before Use locks it again; std::mutex is not
            // recursive, so the thread would otherwise block itself.
            std::lock_guard<std::mutex> lock(watch->mutex);
            ++watch->shutdowns;
        }
        Use use(watch->sockets, sock, "shutdown");
        return real().socketShutdown(sock);
    }

    static int socketSetNoDelay(PlatformSocket sock, int on) {
        Use use(watch->sockets, sock, "setNoDelay");
        return real().socketSetNoDelay(sock, on);
    }

    static int socketSetTimeout(PlatformSocket sock, PlatformSocketTimeout which, uint32_t ms) {
        Use use(watch->sockets, sock, "setTimeout");
        return real().socketSetTimeout(sock, which, ms);
    }

    static int socketConnect(PlatformSocket sock, uint32_t address, uint16_t port) {
        Use use(watch->sockets, sock, "connect");
        return real().socketConnect(sock, address, port);
    }

    static int socketSend(PlatformSocket sock, const void* data, int length) {
        Use use(watch->sockets, sock, "send");
        return real().socketSend(sock, data, length);
    }

    static int socketReceive(PlatformSocket sock, void* buffer, int length) {
        // The named object lives until the real call has returned, so the whole wait counts as
        // being inside.
        Use use(watch->sockets, sock, "receive");
        return real().socketReceive(sock, buffer, length);
    }

    static int socketReceiveNoWait(PlatformSocket sock, void* buffer, int length) {
        Use use(watch->sockets, sock, "receiveNoWait");
        return real().socketReceiveNoWait(sock, buffer, length);
    }

    static int socketWaitReadable(PlatformSocket sock, uint32_t timeoutMs) {
        Use use(watch->sockets, sock, "waitReadable");
        return real().socketWaitReadable(sock, timeoutMs);
    }

    static PlatformHandle serialOpen(const char* name) {
        PlatformHandle port = real().serialOpen(name);
        if (port != PLATFORM_INVALID_HANDLE) opened(watch->ports, valueOf(port));
        return port;
    }

    static int serialSetupQueues(PlatformHandle port, uint32_t in, uint32_t out) {
        Use use(watch->ports, valueOf(port), "setupQueues");
        return real().serialSetupQueues(port, in, out);
    }

    static int serialPurge(PlatformHandle port, uint32_t flags) {
        Use use(watch->ports, valueOf(port), "purge");
        return real().serialPurge(port, flags);
    }

    static int serialSetLine(PlatformHandle port, int32_t baudRate) {
        Use use(watch->ports, valueOf(port), "setLine");
        return real().serialSetLine(port, baudRate);
    }

    static int serialSetTimeouts(PlatformHandle port, uint32_t readMs) {
        Use use(watch->ports, valueOf(port), "setTimeouts");
        return real().serialSetTimeouts(port, readMs);
    }

    static int serialWrite(PlatformHandle port, const void* data, uint32_t length, uint32_t* written) {
        Use use(watch->ports, valueOf(port), "write");
        return real().serialWrite(port, data, length, written);
    }

    static int serialRead(PlatformHandle port, void* buffer, uint32_t length, uint32_t* read, uint32_t maxWaitMs) {
        Use use(watch->ports, valueOf(port), "read");
        return real().serialRead(port, buffer, length, read, maxWaitMs);
    }

    static int serialCancelIo(PlatformHandle port) {
        Use use(watch->ports, valueOf(port), "cancelIo");
        return real().serialCancelIo(port);
    }

    static int serialInterrupt(PlatformHandle port) {
        // Waking or cancelling calls count as uses too, so a close that overtakes one is a
        // violation.
        Use use(watch->ports, valueOf(port), "interrupt");
        return real().serialInterrupt(port);
    }

    static int serialClose(PlatformHandle port) {
        closing(watch->ports, valueOf(port), "close");
        int result = real().serialClose(port);
        if (result != 0) closed(watch->ports, valueOf(port));
        return result;
    }

    static void lockEnter(PlatformLock* lock) {
        // The hook runs on the entering thread before the lock is taken and without the watch's
        // mutex, so it may wait for other threads. If it enters a platform lock through the table,
        // it is called again, nested.
        if (markedThread && watch->lockHook) watch->lockHook(lock);
        real().lockEnter(lock);
    }
};

}  // namespace

DescriptorWatch::DescriptorWatch() {
    watch = new WatchState;
    // The state must exist and hold the old table before the wrappers go in, since any call from
    // then on reads it.
    watch->saved = platformOps();
    platformOps() = Watched::table();
}

DescriptorWatch::~DescriptorWatch() {
    // The old table goes back before the state is deleted. Threads that may still be inside a
    // wrapper must be joined first, and other table overrides undone in reverse order.
    platformOps() = watch->saved;
    delete watch;
    watch = nullptr;
}

std::vector<std::string> DescriptorWatch::violations() const {
    // Returns a copy made under the mutex, so the caller can walk it while other threads add
    // violations.
    std::lock_guard<std::mutex> lock(watch->mutex);
    return watch->violations;
}

int DescriptorWatch::shutdowns() const {
    std::lock_guard<std::mutex> lock(watch->mutex);
    return watch->shutdowns;
}

// Set without the mutex, so install the hook before any marked thread enters a lock.
void DescriptorWatch::onLockEnter(std::function<void(PlatformLock*)> hook) { watch->lockHook = std::move(hook); }

// The flag belongs to the calling thread, not to a watch, and stays set until that thread clears
// it.
void DescriptorWatch::markThread(bool on) { markedThread = on; }

}  // namespace plc_links
