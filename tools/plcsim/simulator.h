// The simulator core: serves one PLC kind on a loopback port or a
// pseudo-terminal, with a PLC memory, switchable faults and a record of the
// exact bytes received. Used in-process by the tests and by the plcsim command.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "peer_net.h"

namespace plcsim {

typedef std::vector<uint8_t> Bytes;

// The PLC's memory: M bits and D registers, shared by every connection.
class PlcMemory {
public:
    static const int kBits = 8192;
    static const int kRegisters = 65536;
    PlcMemory();
    bool bit(int n) const;
    void setBit(int n, bool on);
    uint16_t reg(int n) const;
    void setReg(int n, uint16_t value);
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<uint8_t> bits_;
    std::vector<uint16_t> regs_;
};

// The value of the extra bytes sent by the trailingBytes fault.
const uint8_t kTrailingByte = 0xEE;

// Faults common to every kind. On a serial line close and reset drop the
// request unanswered, since the line itself cannot be closed. A protocol adds its own (see each protocol).
struct CommonFaults {
    std::atomic<bool> silent{false};          // requests are read, nothing is answered
    std::atomic<bool> closeOnRequest{false};  // the connection is closed when a request arrives
    std::atomic<bool> resetOnRequest{false};  // ... closed with a reset
    std::atomic<int> splitPieces{0};          // answers go out in this many pieces (0, 1: whole)
    std::atomic<int> splitGapMs{20};          // pause between the pieces
    std::atomic<int> trailingBytes{0};        // extra bytes (kTrailingByte) sent after each answer
    std::atomic<int> answerDelayMs{0};        // wait before each answer
    // The fault window: requests are counted from the start over every
    // connection; the first faultAfter get no fault at all, the next
    // faultCount get the faults switched on (0: every one after).
    std::atomic<uint64_t> faultAfter{0};
    std::atomic<uint64_t> faultCount{0};
};

// One PLC kind's side of the protocol.
class Protocol {
public:
    virtual ~Protocol() = default;
    virtual const char* name() const = 0;
    // Length of the complete request at the start of data, 0 while more bytes
    // are needed, kBrokenStream when no request can start there: the
    // connection is then closed.
    static const size_t kBrokenStream = static_cast<size_t>(-1);
    virtual size_t requestLength(const uint8_t* data, size_t length) = 0;
    // The answer to one complete request; empty for none.
    virtual Bytes answer(const uint8_t* request, size_t length, PlcMemory& memory) = 0;

    // False outside the fault window: answer() then ignores the kind's own
    // faults. Set by the simulator before each answer().
    bool faultsActive() const { return faultsActive_; }
    void setFaultsActive(bool on) { faultsActive_ = on; }

private:
    std::atomic<bool> faultsActive_{true};
};

// A kind's protocol with faults of its own, a struct of switches that its
// answer() reads (inside the fault window) and its rows of plcsim's faults set.
template <typename Faults>
class ProtocolWithFaults : public Protocol {
public:
    Faults& faults() { return faults_; }
    // The faults of `protocol`, which is of this kind.
    static Faults& faultsOf(Protocol& protocol) { return static_cast<ProtocolWithFaults&>(protocol).faults(); }

protected:
    Faults faults_;
};

class Simulator {
public:
    // Connections open at once beyond this are closed as soon as accepted.
    static constexpr size_t kDefaultConnectionLimit = 64;
    // A connection that sends nothing for this long is closed, so that idle
    // connections cannot hold every place of the limit above.
    static constexpr int kDefaultIdleTimeoutMs = 60000;
    // Bytes held for one connection without a complete request in them: a
    // connection whose buffer grows past this is closed (a line's is dropped).
    static constexpr size_t kMaxPendingBytes = 8192;

    explicit Simulator(std::unique_ptr<Protocol> protocol);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Serves TCP on 127.0.0.1 (port 0: a free port). False when it cannot listen.
    bool startTcp(uint16_t port = 0);
    // Serves a pseudo-terminal (POSIX). False when none can be had.
    bool startPty();
    // Serves an existing serial line: a device path on POSIX, a COM name on Windows.
    bool startSerial(const std::string& device);
    // Ends every thread and closes every socket and line; clients still
    // connected see their connection closed. Safe to call more than once.
    void stop();

    uint16_t port() const { return port_; }
    // The pty's device path (or the serial line's name) for the library to open.
    const std::string& devicePath() const { return devicePath_; }
    // "127.0.0.1:PORT"
    std::string address() const;

    PlcMemory& memory() { return memory_; }
    CommonFaults& faults() { return faults_; }
    Protocol& protocol() { return *protocol_; }

    // Every complete request received, in order, and every byte received.
    // connectionCount counts the connections accepted since the start.
    std::vector<Bytes> requests() const;
    Bytes receivedBytes() const;
    size_t requestCount() const;
    size_t connectionCount() const { return connections_.load(); }
    // Connections still open: accepted, and not yet closed by the peer or by stop().
    size_t openConnectionCount() const;
    // Requests seen since the start, over every connection (recording or not).
    uint64_t requestsSeen() const { return requestsSeen_.load(); }
    // Connections closed at once: over the limit, or no thread could be had.
    size_t refusedConnectionCount() const { return refused_.load(); }
    void setConnectionLimit(size_t limit) { connectionLimit_ = limit < 1 ? 1 : limit; }
    size_t connectionLimit() const { return connectionLimit_.load(); }
    // 0: a connection may stay idle for good.
    void setIdleTimeout(int ms) { idleTimeoutMs_ = ms < 0 ? 0 : ms; }
    void clearRecords();
    // A long-running simulator keeps no records (the trace sink still sees everything).
    void setRecording(bool on) { recording_ = on; }
    bool waitForRequests(size_t count, int timeoutMs) const;
    // A client's connect can complete before the simulator has accepted it.
    bool waitForConnections(size_t count, int timeoutMs) const;
    // Bytes of the complete requests whose handling has ended (answered, or
    // left unanswered by choice), since the start, recording or not: once it
    // reaches what a client sent, every answer to it has been sent.
    size_t bytesHandled() const { return bytesHandled_.load(); }
    bool waitForBytesHandled(size_t bytes, int timeoutMs) const;

    // Called with one line per request and answer ("<- 0102..", "-> 06"),
    // one call at a time.
    void setTraceSink(std::function<void(const std::string&)> sink);
    // Called with one line for each thing the simulator does on its own: a
    // connection refused, the fault window opening or closing, an answer
    // split, a buffer dropped, accepting failing and recovering.
    void setEventSink(std::function<void(const std::string&)> sink);

private:
    struct Client {
        std::thread thread;
        peer::Socket sock = peer::kInvalidSocket;  // invalid once the thread has closed it
        std::atomic<bool> done{false};
    };

    void acceptLoop();
    void admit(peer::Socket sock);
    void event(const std::string& line);
    // Counts a request and says whether the faults apply to it.
    bool faultsApply();
    void serveSocket(Client* client);
    void serveChannel(int fd);
    bool startChannel(int fd);
    // Sleeps up to ms in short steps; false when stopped meanwhile.
    bool pause(int ms) const;
    bool sendAnswer(const Bytes& answer, const std::function<bool(const uint8_t*, size_t)>& send, bool faulty);
    void reapClients(bool all);
    void trace(const char* direction, const uint8_t* data, size_t length);
    // Handles the complete requests in pending; returns false to end the connection.
    bool handleRequests(Bytes& pending, const std::function<bool(const uint8_t*, size_t)>& send, bool* reset);
    void noteBytes(const uint8_t* data, size_t length);
    void noteHandled(size_t length);

    std::unique_ptr<Protocol> protocol_;
    PlcMemory memory_;
    CommonFaults faults_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stopping_{false};  // from the start of stop(): no more accepts, no more pauses
    std::atomic<bool> recording_{true};
    peer::Socket listener_ = peer::kInvalidSocket;
    uint16_t port_ = 0;
    peer::Pty pty_;
    int serialFd_ = -1;
    std::string devicePath_;
    std::thread acceptThread_;
    std::thread channelThread_;
    mutable std::mutex clientsMutex_;
    std::vector<std::unique_ptr<Client>> clients_;
    std::atomic<size_t> connections_{0};
    std::atomic<size_t> refused_{0};
    std::atomic<size_t> connectionLimit_{kDefaultConnectionLimit};
    std::atomic<int> idleTimeoutMs_{kDefaultIdleTimeoutMs};
    std::atomic<uint64_t> requestsSeen_{0};
    std::mutex protocolMutex_;

    mutable std::mutex recordMutex_;
    mutable std::condition_variable recordChanged_;
    std::vector<Bytes> requests_;
    Bytes received_;
    std::atomic<size_t> bytesHandled_{0};
    std::mutex traceMutex_;
    std::function<void(const std::string&)> traceSink_;
    std::mutex eventMutex_;
    std::function<void(const std::string&)> eventSink_;
};

std::string toHex(const uint8_t* data, size_t length);
inline std::string toHex(const Bytes& bytes) { return toHex(bytes.data(), bytes.size()); }
Bytes fromHex(const std::string& text);

}  // namespace plcsim
