// A lean loopback peer for the benchmark: one blocking thread per connection
// that answers with a plcsim Protocol at once, or after a fixed delay. It
// records nothing and polls nothing, so that its own cost per request stays
// small and is the same for every client it serves.
#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "peer_net.h"
#include "simulator.h"

namespace bench {

class BenchServer {
public:
    BenchServer(std::unique_ptr<plcsim::Protocol> protocol, int answerDelayUs);
    ~BenchServer();
    BenchServer(const BenchServer&) = delete;
    BenchServer& operator=(const BenchServer&) = delete;

    bool start();
    void stop();
    uint16_t port() const { return port_; }
    // The threads of connections accepted from now on run on this CPU only.
    void pinConnectionsTo(int cpu) { connectionCpu_ = cpu; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    // The next complete request any connection receives is kept, so that a
    // check can compare what two clients send for the same operation.
    void captureNext();
    plcsim::Bytes captured() const;

private:
    struct Connection {
        peer::Socket sock = peer::kInvalidSocket;
        std::thread thread;
        std::atomic<bool> done{false};
    };

    void acceptLoop();
    void serve(Connection* connection);
    void reap(bool all);

    std::unique_ptr<plcsim::Protocol> protocol_;
    std::mutex protocolMutex_;  // the simulator protocols expect one caller at a time
    plcsim::PlcMemory memory_;
    int answerDelayUs_;
    std::atomic<bool> running_{false};
    std::atomic<int> connectionCpu_{-1};
    peer::Socket listener_ = peer::kInvalidSocket;
    uint16_t port_ = 0;
    std::thread acceptThread_;
    std::mutex connectionsMutex_;
    std::vector<std::unique_ptr<Connection>> connections_;
    std::atomic<bool> capture_{false};
    mutable std::mutex capturedMutex_;
    plcsim::Bytes captured_;
};

}  // namespace bench
