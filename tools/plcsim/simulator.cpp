// The simulator core: threads that serve a Protocol on loopback TCP or a
// serial line, apply the common faults and record what arrived.
#include "simulator.h"

#include <algorithm>
#include <chrono>
#include <exception>

namespace plcsim {

namespace {

// Every blocking wait is bounded by this, so that stop() is seen promptly.
const int kPollMs = 50;
const size_t kReadChunk = 4096;
// Back-off while the system refuses to hand over a waiting connection: the
// listener stays readable, so retrying at once would spin.
const int kFirstBackoffMs = 50;
const int kLongestBackoffMs = 1000;
// Descriptors kept free for the simulator's own work (a thread's start and
// end, a log line): a connection that would leave fewer is refused.
const int kSpareDescriptors = 16;

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// ---- PlcMemory ----

PlcMemory::PlcMemory() : bits_(kBits, 0), regs_(kRegisters, 0) {}

// Out of range reads as false. The lock covers one bit only, so a caller that reads several in a
// row can see another connection's write land between them.
bool PlcMemory::bit(int n) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return n >= 0 && n < kBits && bits_[n] != 0;
}

// A number out of range is ignored without a sign to the caller, so a protocol that must report a
// bad address has to check it first.
void PlcMemory::setBit(int n, bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (n >= 0 && n < kBits) bits_[n] = on ? 1 : 0;
}

uint16_t PlcMemory::reg(int n) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return n >= 0 && n < kRegisters ? regs_[n] : 0;
}

void PlcMemory::setReg(int n, uint16_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (n >= 0 && n < kRegisters) regs_[n] = value;
}

// Both areas are cleared under one lock, so no reader finds the bits cleared and the registers not
// yet.
void PlcMemory::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::fill(bits_.begin(), bits_.end(), 0);
    std::fill(regs_.begin(), regs_.end(), 0);
}

// ---- Simulator ----

Simulator::Simulator(std::unique_ptr<Protocol> protocol) : protocol_(std::move(protocol)) {}

// The threads use this object's members, so they have to be joined before those are destroyed.
Simulator::~Simulator() { stop(); }

bool Simulator::startTcp(uint16_t port) {
    if (listener_ != peer::kInvalidSocket) return false;
    peer::startNetworking();
    uint16_t bound = 0;
    peer::Socket listener = peer::listenLoopback(port, &bound);
    if (listener == peer::kInvalidSocket) return false;
    listener_ = listener;
    port_ = bound;
    // Set before the thread exists, because acceptLoop() tests it first and would otherwise return
    // at once. The same goes for listener_ above.
    running_ = true;
    try {
        acceptThread_ = std::thread(&Simulator::acceptLoop, this);
    } catch (const std::exception&) {
        running_ = false;
        peer::closeSocket(listener_);
        // Back to the unstarted state, so that a later startTcp() is not turned away by the test
        // at its top.
        listener_ = peer::kInvalidSocket;
        return false;
    }
    return true;
}

bool Simulator::startPty() {
    if (channelThread_.joinable()) return false;
    if (!peer::openPty(&pty_)) return false;
    devicePath_ = pty_.devicePath;
    return startChannel(pty_.controller);
}

bool Simulator::startSerial(const std::string& device) {
    if (channelThread_.joinable()) return false;
    int fd = -1;
    if (!peer::openSerialDevice(device, &fd)) return false;
    serialFd_ = fd;
    devicePath_ = device;
    return startChannel(fd);
}

// The caller stores the descriptor in pty_ or serialFd_ first: this method does not close it on
// failure, and stop() finds it through those members.
bool Simulator::startChannel(int fd) {
    running_ = true;
    try {
        channelThread_ = std::thread(&Simulator::serveChannel, this, fd);
    } catch (const std::exception&) {
        running_ = false;
        return false;
    }
    return true;
}

// Shuts down in stages: stopping_ ends the accept loop and any pause(), while running_ keeps the
// connection threads going until the listener is closed. It joins every thread, so it must not be
// called from one of them, for instance from within an event sink.
void Simulator::stop() {
    // The listener goes before the connections: a host that loses its
    // connection and connects again at once finds the port closed, not a
    // listener that takes the connection and then goes.
    stopping_ = true;
    // Joined before the listener is closed, as the loop may still be waiting on that socket for up
    // to kPollMs. After this no new client can be added.
    if (acceptThread_.joinable()) acceptThread_.join();
    if (listener_ != peer::kInvalidSocket) {
        peer::closeSocket(listener_);
        listener_ = peer::kInvalidSocket;
    }
    running_ = false;
    {
        // Wakes a thread blocked in a send to a peer that does not read.
        std::lock_guard<std::mutex> lock(clientsMutex_);
        for (auto& c : clients_) {
            if (c->sock != peer::kInvalidSocket) peer::shutdownBoth(c->sock);
        }
    }
    // Must come after the lock above is released: serveSocket() takes clientsMutex_ on its way
    // out, and joining it with the mutex held would deadlock.
    reapClients(true);
    // The serial descriptors are closed only once the thread that reads them has ended.
    if (channelThread_.joinable()) channelThread_.join();
    if (pty_.controller >= 0 || pty_.device >= 0) peer::closePty(&pty_);
    if (serialFd_ != -1) {
        peer::closeSerialDevice(serialFd_);
        serialFd_ = -1;
    }
    // Cleared last, so that the simulator can be started again; acceptLoop() would leave at once
    // with it still set.
    stopping_ = false;
}

std::string Simulator::address() const { return "127.0.0.1:" + std::to_string(port_); }

// Moves the chosen clients out under the lock and joins them outside it, since a thread that is
// ending needs the same mutex. With all false only clients marked done are taken, and as that mark
// is the last thing serveSocket() sets, the join is short.
void Simulator::reapClients(bool all) {
    std::vector<std::unique_ptr<Client>> finished;
    {
        std::lock_guard<std::mutex> lock(clientsMutex_);
        for (auto it = clients_.begin(); it != clients_.end();) {
            if (all || (*it)->done) {
                finished.push_back(std::move(*it));
                it = clients_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& c : finished) {
        if (c->thread.joinable()) c->thread.join();
    }
}

// Each round first joins finished connection threads, then waits at most kPollMs for a new one, so
// finished clients do not pile up while no host connects.
void Simulator::acceptLoop() {
    int backoffMs = 0;
    while (running_ && !stopping_) {
        try {
            reapClients(false);
            std::string failure;
            peer::Socket sock = peer::acceptConnection(listener_, kPollMs, &failure);
            if (sock == peer::kInvalidSocket) {
                // No socket and no failure text means that nobody connected within the wait, which
                // is no reason to back off.
                if (failure.empty()) continue;
                // Only the first failure of a run is logged; backoffMs stays non-zero until a
                // connection is accepted again.
                if (backoffMs == 0) {
                    event("cannot accept a connection (" + failure + "); trying again every " +
                          std::to_string(kLongestBackoffMs) + " ms at most");
                }
                // Successive failures wait 50, 100, 200, 400, 800 and then 1000 ms each time.
                backoffMs = backoffMs == 0 ? kFirstBackoffMs : std::min(2 * backoffMs, kLongestBackoffMs);
                pause(backoffMs);
                continue;
            }
            if (backoffMs != 0) {
                event("accepting connections again");
                backoffMs = 0;
            }
            admit(sock);
        } catch (const std::exception&) {
            // Out of memory for a record or a log line: the listener stays, a moment later.
            pause(kLongestBackoffMs);
        }
    }
}

// Takes over the socket: it ends up either with a client and its thread or closed here.
// clientsMutex_ is held from the check of the limits until the thread is started, so the count
// cannot change in between, and the new thread waits at its first lock until the client is fully
// set up.
void Simulator::admit(peer::Socket sock) {
    std::string refusal;
    {
        std::lock_guard<std::mutex> lock(clientsMutex_);
        if (!running_ || stopping_) {
            peer::closeSocket(sock);
            return;
        }
        // Clients that are done but not yet joined do not count against the limit.
        size_t open = 0;
        for (const auto& c : clients_) {
            if (!c->done) ++open;
        }
        size_t limit = connectionLimit_;
        long descriptors = 0;
        if (open >= limit) {
            refusal = "connection refused: " + std::to_string(open) + " open, the limit is " + std::to_string(limit);
        } else if (peer::nearDescriptorLimit(sock, kSpareDescriptors, &descriptors)) {
            refusal = "connection refused: file descriptors running out (" + std::to_string(open) +
                      " connections open, the process may have " + std::to_string(descriptors) + ")";
        } else {
            try {
                std::unique_ptr<Client> client(new Client);
                client->sock = sock;
                // The pointer stays good when clients_ grows or is erased from, because only the
                // unique_ptr moves, not the Client it owns.
                Client* raw = client.get();
                clients_.push_back(std::move(client));
                try {
                    raw->thread = std::thread(&Simulator::serveSocket, this, raw);
                } catch (...) {
                    // The last element is still this client, as the lock has been held since it
                    // was added. Left in, it would count as open for good, with no thread to mark
                    // it done.
                    clients_.pop_back();
                    throw;
                }
                {
                    // Held although the counter is read without it elsewhere: otherwise the
                    // increment could fall between a waiter's test and its sleep, and the wake-up
                    // would be lost. The order is clientsMutex_ first, then recordMutex_; taking
                    // them the other way round anywhere could deadlock.
                    std::lock_guard<std::mutex> lock(recordMutex_);
                    ++connections_;
                }
                recordChanged_.notify_all();
            } catch (const std::exception& e) {
                // No thread (or no memory) for it: the host sees its connection closed, the others carry on.
                refusal = std::string("connection refused: cannot serve it (") + e.what() + ")";
            }
        }
    }
    if (refusal.empty()) return;
    ++refused_;
    peer::shutdownBoth(sock);
    peer::closeSocket(sock);
    // Sent after clientsMutex_ is released, so a sink may call openConnectionCount().
    event(refusal);
}

// Runs on the client's own thread. Bytes gather in pending until handleRequests() can cut whole
// requests from them; a false from there, a read error, the end of the stream or the idle limit
// ends the loop, and all these ways out share the cleanup below.
void Simulator::serveSocket(Client* client) {
    peer::Socket sock;
    {
        std::lock_guard<std::mutex> lock(clientsMutex_);
        sock = client->sock;
    }
    auto send = [sock](const uint8_t* data, size_t length) { return peer::sendAll(sock, data, length); };
    Bytes pending;
    uint8_t buffer[kReadChunk];
    bool reset = false;
    int64_t lastHeard = peer::monotonicMs();
    try {
        while (running_) {
            int ready = peer::waitReadable(sock, kPollMs);
            if (ready == 0) {
                // Zero or less switches the idle limit off. The time runs from the last bytes
                // received, and answering does not renew it: with a limit of 3000 ms, an answer
                // delayed by 5000 ms is followed by a close unless more input is already waiting.
                int idleMs = idleTimeoutMs_;
                if (idleMs > 0 && peer::monotonicMs() - lastHeard >= idleMs) {
                    event("connection closed: nothing received for " + std::to_string(idleMs) + " ms");
                    break;
                }
                continue;
            }
            if (ready < 0) break;
            int n = peer::receive(sock, buffer, sizeof(buffer));
            if (n <= 0) break;
            lastHeard = peer::monotonicMs();
            noteBytes(buffer, static_cast<size_t>(n));
            pending.insert(pending.end(), buffer, buffer + n);
            if (!handleRequests(pending, send, &reset)) break;
            // Checked after the complete requests have been taken out, so only an unfinished one
            // counts towards the limit.
            if (pending.size() > kMaxPendingBytes) {
                event("connection closed: " + std::to_string(pending.size()) + " bytes without a complete request");
                break;
            }
        }
    } catch (const std::exception&) {
        // Out of memory while serving it: this connection ends, the simulator does not.
    }
    {
        // Marked closed under the lock, so that stop() never touches a
        // descriptor the system may already have handed out again.
        std::lock_guard<std::mutex> lock(clientsMutex_);
        // From here on this thread alone knows the socket, through its local copy, and closes it
        // without holding the lock.
        client->sock = peer::kInvalidSocket;
    }
    if (reset) {
        peer::closeWithReset(sock);
    } else {
        peer::shutdownBoth(sock);
        peer::closeSocket(sock);
    }
    // Set last, because reapClients() and openConnectionCount() take it to mean that the socket is
    // closed and the thread is about to end.
    client->done = true;
}

// Serves the line like a connection, except that nothing here ends it but stop(): where
// serveSocket() would close, this drops the pending input and reads on.
void Simulator::serveChannel(int fd) {
    auto send = [fd](const uint8_t* data, size_t length) { return peer::writeAllFd(fd, data, length); };
    Bytes pending;
    uint8_t buffer[kReadChunk];
    while (running_) {
        int ready = peer::waitReadableFd(fd, kPollMs);
        if (ready == 0) continue;
        int n = ready < 0 ? -1 : peer::readFd(fd, buffer, sizeof(buffer));
        if (n <= 0) {
            // A line has no end of stream; an error (a pty with no other
            // side open says EIO) is waited out.
            pause(kPollMs);
            continue;
        }
        try {
            noteBytes(buffer, static_cast<size_t>(n));
            pending.insert(pending.end(), buffer, buffer + n);
            bool reset = false;
            // The reset wish is not used, as a line cannot be reset. The reset and close faults
            // therefore both lose the request and whatever was buffered behind it.
            if (!handleRequests(pending, send, &reset)) pending.clear();
            if (pending.size() > kMaxPendingBytes) {
                event("input dropped: " + std::to_string(pending.size()) + " bytes without a complete request");
                pending.clear();
            }
        } catch (const std::exception&) {
            pending.clear();
        }
    }
}

// Returns true after the full time and false as soon as the simulator is stopping. It sleeps in
// slices, so pause(120) takes about 50, 50 and 20 ms, and stop() is noticed after one slice at
// most.
bool Simulator::pause(int ms) const {
    int64_t end = peer::monotonicMs() + ms;
    for (;;) {
        if (!running_ || stopping_) return false;
        int64_t left = end - peer::monotonicMs();
        if (left <= 0) return true;
        peer::sleepMs(static_cast<int>(std::min<int64_t>(left, kPollMs)));
    }
}

// Answers every complete request in pending, in order, and leaves an unfinished rest in place.
// True means carry on reading; false means the stream is over, because it is broken, a fault asks
// for a close, sending failed or the simulator is stopping.
bool Simulator::handleRequests(Bytes& pending, const std::function<bool(const uint8_t*, size_t)>& send, bool* reset) {
    while (!pending.empty()) {
        size_t length;
        {
            // One protocol object serves all connections, so calls into it are serialised.
            std::lock_guard<std::mutex> lock(protocolMutex_);
            length = protocol_->requestLength(pending.data(), pending.size());
        }
        if (length == Protocol::kBrokenStream) return false;
        // More than is there means the same as 0: the rest has not arrived.
        if (length == 0 || length > pending.size()) return true;
        Bytes request(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(length));
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(length));
        if (recording_) {
            std::lock_guard<std::mutex> lock(recordMutex_);
            requests_.push_back(request);
        }
        recordChanged_.notify_all();
        trace("<- ", request.data(), request.size());

        // Called exactly once per request, since each call uses up a number. The result is kept
        // for the whole request, so its answer, delay and pieces agree.
        bool faulty = faultsApply();
        // Reset wins over close, and both leave before noteHandled(): such a request is recorded
        // but its bytes never count as handled. A request met with silence does count.
        if (faulty && faults_.resetOnRequest) {
            *reset = true;
            return false;
        }
        if (faulty && faults_.closeOnRequest) return false;
        if (!(faulty && faults_.silent)) {
            Bytes answer;
            {
                std::lock_guard<std::mutex> lock(protocolMutex_);
                // Flag and answer share one lock, so another connection's request cannot switch
                // the faults while this answer is being built.
                protocol_->setFaultsActive(faulty);
                answer = protocol_->answer(request.data(), request.size(), memory_);
                protocol_->setFaultsActive(true);
            }
            if (!answer.empty()) {
                int delay = faulty ? faults_.answerDelayMs.load() : 0;
                // Waits outside protocolMutex_, so a delayed answer does not hold up other
                // connections.
                if (delay > 0 && !pause(delay)) return false;
                if (!sendAnswer(answer, send, faulty)) return false;
            }
        }
        noteHandled(request.size());
    }
    return true;
}

// Numbers the requests of all connections in one sequence and tells whether this one falls in the
// fault window. With faultAfter 2 and faultCount 3, requests 3, 4 and 5 are faulty, with an event
// at 3 and another at 5. A faultCount of 0 leaves the window open, and a faultAfter of 0 starts it
// with the first request, without an event.
bool Simulator::faultsApply() {
    uint64_t number = ++requestsSeen_;
    uint64_t after = faults_.faultAfter;
    uint64_t count = faults_.faultCount;
    if (number <= after) return false;
    if (count != 0 && number > after + count) return false;
    if (after != 0 && number == after + 1) event("faults on from request " + std::to_string(number));
    if (count != 0 && number == after + count) event("faults off after request " + std::to_string(number));
    return true;
}

// Runs after the answer has been sent, so a waiter that wakes knows that the answer is out. The
// lock keeps the change from slipping in between the waiter's test and its sleep.
void Simulator::noteHandled(size_t length) {
    {
        std::lock_guard<std::mutex> lock(recordMutex_);
        bytesHandled_ += length;
    }
    recordChanged_.notify_all();
}

// A timeout of zero or less tests the count once without waiting. The count is a running total
// that clearRecords() does not reset.
bool Simulator::waitForBytesHandled(size_t bytes, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(recordMutex_);
    return recordChanged_.wait_for(lock, std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs),
                                   [&] { return bytesHandled_.load() >= bytes; });
}

// Sends the answer in pieces and then the trailing bytes in a send of their own, while the trace
// shows it all as one line.
bool Simulator::sendAnswer(const Bytes& answer, const std::function<bool(const uint8_t*, size_t)>& send, bool faulty) {
    int trailing = faulty ? std::max(0, faults_.trailingBytes.load()) : 0;
    Bytes sent = answer;
    sent.insert(sent.end(), static_cast<size_t>(trailing), kTrailingByte);
    trace("-> ", sent.data(), sent.size());

    size_t pieces = faulty ? static_cast<size_t>(std::max(1, faults_.splitPieces.load())) : 1;
    // Never more pieces than bytes, so none is empty: a two-byte answer asked for in five pieces
    // goes out in two.
    pieces = std::min(pieces, answer.size());
    int gap = faults_.splitGapMs;
    if (pieces > 1) event("answer sent in " + std::to_string(pieces) + " pieces, " + std::to_string(gap) + " ms apart");
    size_t offset = 0;
    for (size_t i = 0; i < pieces; ++i) {
        // Even pieces, the remainder spread over the first ones.
        size_t size = answer.size() / pieces + (i < answer.size() % pieces ? 1 : 0);
        if (i > 0 && !pause(gap)) return false;
        if (!send(answer.data() + offset, size)) return false;
        offset += size;
    }
    if (trailing > 0 && !send(sent.data() + answer.size(), static_cast<size_t>(trailing))) return false;
    return true;
}

// Keeps the raw input as it came, including bytes that never become a complete request, which
// requests_ does not hold.
void Simulator::noteBytes(const uint8_t* data, size_t length) {
    if (recording_) {
        std::lock_guard<std::mutex> lock(recordMutex_);
        received_.insert(received_.end(), data, data + length);
    }
    recordChanged_.notify_all();
}

// The sink runs with traceMutex_ held, so lines from several threads come one at a time. A sink
// must not call setTraceSink(), which takes the same mutex.
void Simulator::trace(const char* direction, const uint8_t* data, size_t length) {
    std::lock_guard<std::mutex> lock(traceMutex_);
    if (traceSink_) traceSink_(direction + toHex(data, length));
}

void Simulator::event(const std::string& line) {
    std::lock_guard<std::mutex> lock(eventMutex_);
    if (eventSink_) eventSink_(line);
}

// Waits for a running call of the old sink to end, so once this returns the old sink is not called
// again.
void Simulator::setEventSink(std::function<void(const std::string&)> sink) {
    std::lock_guard<std::mutex> lock(eventMutex_);
    eventSink_ = std::move(sink);
}

void Simulator::setTraceSink(std::function<void(const std::string&)> sink) {
    std::lock_guard<std::mutex> lock(traceMutex_);
    traceSink_ = std::move(sink);
}

std::vector<Bytes> Simulator::requests() const {
    std::lock_guard<std::mutex> lock(recordMutex_);
    return requests_;
}

Bytes Simulator::receivedBytes() const {
    std::lock_guard<std::mutex> lock(recordMutex_);
    return received_;
}

// Counts the stored requests, so it goes back to 0 after clearRecords() and does not grow while
// recording is off.
size_t Simulator::requestCount() const {
    std::lock_guard<std::mutex> lock(recordMutex_);
    return requests_.size();
}

size_t Simulator::openConnectionCount() const {
    std::lock_guard<std::mutex> lock(clientsMutex_);
    size_t open = 0;
    for (const auto& c : clients_) {
        if (!c->done) ++open;
    }
    return open;
}

// The connection and byte totals and the request numbering of faultsApply() stay as they are, so a
// fault window does not start over.
void Simulator::clearRecords() {
    std::lock_guard<std::mutex> lock(recordMutex_);
    requests_.clear();
    received_.clear();
}

// Counts connections ever admitted, so one that has closed since still counts.
bool Simulator::waitForConnections(size_t count, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(recordMutex_);
    return recordChanged_.wait_for(lock, std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs),
                                   [&] { return connections_.load() >= count; });
}

// Needs recording to be on, as it looks at the stored requests. A request is stored before it is
// answered, so true does not mean that its answer was sent; waitForBytesHandled() tells that.
bool Simulator::waitForRequests(size_t count, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(recordMutex_);
    return recordChanged_.wait_for(lock, std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs),
                                   [&] { return requests_.size() >= count; });
}

// ---- hex text ----

std::string toHex(const uint8_t* data, size_t length) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        text += kDigits[data[i] >> 4];
        text += kDigits[data[i] & 0x0F];
    }
    return text;
}

// Whitespace is skipped anywhere, even between the two digits of a byte: "0A 1 f" gives 0A 1F. Any
// other character or an odd number of digits gives an empty result, the same as for empty text.
Bytes fromHex(const std::string& text) {
    Bytes bytes;
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        int d = hexDigit(c);
        if (d < 0) return Bytes();
        // A high of -1 means that the next digit starts a new byte.
        if (high < 0) {
            high = d;
        } else {
            bytes.push_back(static_cast<uint8_t>(high << 4 | d));
            high = -1;
        }
    }
    if (high >= 0) return Bytes();
    return bytes;
}

}  // namespace plcsim
