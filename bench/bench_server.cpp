// The benchmark's loopback peer: blocking receive, answer, send, nothing else.
#include "bench_server.h"

#include <string.h>

#include <chrono>

#include "machine.h"

namespace bench {

namespace {

// Accepts loopback connections on one thread and gives each its own thread, which gathers bytes,
// cuts them into requests and sends the answers. The protocol object and the PLC memory are shared
// by the connection threads under one mutex, while the list of connection records has another.
// stop() relies on its order: the accept thread ends first, so no record is added while the open
// sockets are shut down and their threads joined.
const int kAcceptPollMs = 50;  // how soon stop() is seen by the accept thread
const size_t kPendingSize = 4096;

}  // namespace

BenchServer::BenchServer(std::unique_ptr<plcsim::Protocol> protocol, int answerDelayUs)
    : protocol_(std::move(protocol)), answerDelayUs_(answerDelayUs) {}

BenchServer::~BenchServer() { stop(); }

bool BenchServer::start() {
    if (listener_ != peer::kInvalidSocket) return false;
    peer::startNetworking();
    listener_ = peer::listenLoopback(0, &port_);
    if (listener_ == peer::kInvalidSocket) return false;
    // Set before the thread starts, because acceptLoop() tests it first and would otherwise end at
    // once.
    running_ = true;
    acceptThread_ = std::thread(&BenchServer::acceptLoop, this);
    return true;
}

void BenchServer::stop() {
    running_ = false;
    if (acceptThread_.joinable()) acceptThread_.join();
    if (listener_ != peer::kInvalidSocket) {
        peer::closeSocket(listener_);
        listener_ = peer::kInvalidSocket;
    }
    {
        // Wakes every connection thread blocked in its receive.
        std::lock_guard<std::mutex> lock(connectionsMutex_);
        for (auto& c : connections_) {
            if (!c->done) peer::shutdownBoth(c->sock);
        }
    }
    // reap() takes connectionsMutex_ itself, so the block above must have released it.
    reap(true);
}

void BenchServer::captureNext() {
    std::lock_guard<std::mutex> lock(capturedMutex_);
    captured_.clear();
    capture_ = true;
}

plcsim::Bytes BenchServer::captured() const {
    std::lock_guard<std::mutex> lock(capturedMutex_);
    return captured_;
}

// Moves the records out under the lock and joins outside it. With `all` the threads may still be
// running, so stop() shuts their sockets down first.
void BenchServer::reap(bool all) {
    std::vector<std::unique_ptr<Connection>> finished;
    {
        std::lock_guard<std::mutex> lock(connectionsMutex_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            if (all || (*it)->done) {
                finished.push_back(std::move(*it));
                it = connections_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& c : finished) {
        if (c->thread.joinable()) c->thread.join();
        peer::closeSocket(c->sock);
    }
}

void BenchServer::acceptLoop() {
    while (running_) {
        reap(false);
        peer::Socket sock = peer::acceptConnection(listener_, kAcceptPollMs);
        if (sock == peer::kInvalidSocket) continue;
        std::lock_guard<std::mutex> lock(connectionsMutex_);
        std::unique_ptr<Connection> connection(new Connection);
        connection->sock = sock;
        // The vector may move its pointers as it grows, but the record stays where it is, so the
        // thread can keep this address.
        Connection* raw = connection.get();
        connections_.push_back(std::move(connection));
        raw->thread = std::thread(&BenchServer::serve, this, raw);
    }
}

void BenchServer::serve(Connection* connection) {
    // The socket is closed by reap(), after this thread has ended, so that
    // stop() never shuts down a descriptor the system has handed out again.
    peer::Socket sock = connection->sock;
    int cpu = connectionCpu_.load();
    if (cpu >= 0) pinThisThread(cpu);
    uint8_t pending[kPendingSize];
    size_t size = 0;
    for (;;) {
        int n = peer::receive(sock, pending + size, sizeof pending - size);
        if (n <= 0) break;
        size += static_cast<size_t>(n);
        bool broken = false;
        // One receive can bring several requests: of 30 bytes with 12-byte requests, two are
        // answered and 6 stay for the next receive.
        while (size > 0) {
            plcsim::Bytes answer;
            size_t length;
            {
                std::lock_guard<std::mutex> lock(protocolMutex_);
                length = protocol_->requestLength(pending, size);
                if (length == 0 || length > size) break;
                answer = protocol_->answer(pending, length, memory_);
            }
            // The exchange lets a single thread claim the capture, and the bytes are stored before
            // the answer leaves.
            if (capture_.exchange(false)) {
                std::lock_guard<std::mutex> lock(capturedMutex_);
                captured_.assign(pending, pending + length);
            }
            if (answerDelayUs_ > 0) std::this_thread::sleep_for(std::chrono::microseconds(answerDelayUs_));
            if (!answer.empty() && !peer::sendAll(sock, answer.data(), answer.size())) {
                broken = true;
                break;
            }
            memmove(pending, pending + length, size - length);
            size -= length;
        }
        // A full buffer without a complete request is not a client of ours.
        if (broken || size == sizeof pending) break;
    }
    peer::shutdownBoth(sock);
    // Set last: from here reap(false) may join this thread and delete the record.
    connection->done = true;
}

}  // namespace bench
