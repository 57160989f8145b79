// The simulator core against a fixed-length echo protocol: what is recorded,
// how each common fault looks from the client side, and a clean stop.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "peer_net.h"
#include "simulator.h"

using plcsim::Bytes;

namespace {

const size_t kRequestSize = 6;

// Requests are kRequestSize bytes; the answer echoes them.
class EchoProtocol : public plcsim::Protocol {
public:
    const char* name() const override { return "echo"; }
    size_t requestLength(const uint8_t*, size_t length) override { return length >= kRequestSize ? kRequestSize : 0; }
    Bytes answer(const uint8_t* request, size_t length, plcsim::PlcMemory&) override {
        return Bytes(request, request + length);
    }
};

struct Received {
    Bytes bytes;
    std::vector<size_t> pieces;  // size of each receive
    bool closed = false;         // orderly end
    bool failed = false;         // error, e.g. a reset
};

// Reads until `wanted` bytes came, the peer ended, or timeoutMs passed.
Received receiveFor(peer::Socket sock, size_t wanted, int timeoutMs) {
    Received r;
    int64_t end = peer::monotonicMs() + timeoutMs;
    while (r.bytes.size() < wanted) {
        int left = static_cast<int>(end - peer::monotonicMs());
        if (left <= 0 || peer::waitReadable(sock, left) != 1) break;
        uint8_t buffer[256];
        int n = peer::receive(sock, buffer, sizeof(buffer));
        if (n == 0) {
            r.closed = true;
            break;
        }
        if (n < 0) {
            r.failed = true;
            break;
        }
        r.bytes.insert(r.bytes.end(), buffer, buffer + n);
        r.pieces.push_back(static_cast<size_t>(n));
    }
    return r;
}

class SimulatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        peer::startNetworking();
        ASSERT_TRUE(sim.startTcp());
        ASSERT_NE(sim.port(), 0);
        client = peer::connectLoopback(sim.port());
        ASSERT_NE(client, peer::kInvalidSocket);
    }
    void TearDown() override {
        if (client != peer::kInvalidSocket) peer::closeSocket(client);
        sim.stop();
    }
    void sendBytes(const Bytes& bytes) { ASSERT_TRUE(peer::sendAll(client, bytes.data(), bytes.size())); }
    std::vector<std::string> traced() {
        std::lock_guard<std::mutex> lock(traceMutex);
        return traceLines;
    }

    // Outlives the simulator's threads, which stop in TearDown.
    std::mutex traceMutex;
    std::vector<std::string> traceLines;

    plcsim::Simulator sim{std::unique_ptr<plcsim::Protocol>(new EchoProtocol)};
    peer::Socket client = peer::kInvalidSocket;
    const Bytes request = plcsim::fromHex("01 02 03 04 05 06");
};

TEST_F(SimulatorTest, RecordsRequestsByteExactAndKeepsAPartialOnePending) {
    sim.setTraceSink([this](const std::string& line) {
        std::lock_guard<std::mutex> lock(traceMutex);
        traceLines.push_back(line);
    });
    // Two requests and the start of a third, cut across request boundaries.
    const Bytes stream = plcsim::fromHex("A0A1A2A3 A4A5B0B1 B2B3B4B5 C0C1");
    sendBytes(Bytes(stream.begin(), stream.begin() + 4));
    peer::sleepMs(50);
    sendBytes(Bytes(stream.begin() + 4, stream.end()));

    ASSERT_TRUE(sim.waitForRequests(2, 2000));
    Received r = receiveFor(client, 12, 2000);
    EXPECT_EQ(plcsim::toHex(r.bytes), "A0A1A2A3A4A5B0B1B2B3B4B5");
    ASSERT_EQ(sim.requestCount(), 2u);
    EXPECT_EQ(sim.requests()[0], plcsim::fromHex("A0A1A2A3A4A5"));
    EXPECT_EQ(sim.requests()[1], plcsim::fromHex("B0B1B2B3B4B5"));
    EXPECT_EQ(sim.receivedBytes(), stream);
    EXPECT_EQ(sim.connectionCount(), 1u);
    EXPECT_EQ(traced(),
              (std::vector<std::string>{"<- A0A1A2A3A4A5", "-> A0A1A2A3A4A5", "<- B0B1B2B3B4B5", "-> B0B1B2B3B4B5"}));

    // The pending two bytes become a request once the rest arrives.
    sendBytes(plcsim::fromHex("C2C3C4C5"));
    ASSERT_TRUE(sim.waitForRequests(3, 2000));
    EXPECT_EQ(sim.requests()[2], plcsim::fromHex("C0C1C2C3C4C5"));

    sim.clearRecords();
    EXPECT_EQ(sim.requestCount(), 0u);
    EXPECT_TRUE(sim.receivedBytes().empty());
}

TEST_F(SimulatorTest, SilentRecordsButDoesNotAnswer) {
    sim.faults().silent = true;
    sendBytes(request);
    ASSERT_TRUE(sim.waitForRequests(1, 2000));
    Received r = receiveFor(client, 1, 500);
    EXPECT_TRUE(r.bytes.empty());
    EXPECT_FALSE(r.closed || r.failed);
}

TEST_F(SimulatorTest, CloseAndResetOnRequestEndTheConnection) {
    struct Case {
        const char* name;
        std::atomic<bool> plcsim::CommonFaults::*fault;
        bool orderly;
    };
    const Case cases[] = {
        {"close", &plcsim::CommonFaults::closeOnRequest, true},
        {"reset", &plcsim::CommonFaults::resetOnRequest, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim.faults().closeOnRequest = false;
        sim.faults().resetOnRequest = false;
        (sim.faults().*c.fault) = true;
        if (client == peer::kInvalidSocket) client = peer::connectLoopback(sim.port());
        ASSERT_NE(client, peer::kInvalidSocket);
        sendBytes(request);
        Received r = receiveFor(client, 1, 2000);
        EXPECT_TRUE(r.bytes.empty());
#if defined(_WIN32)
        // Wine's recv reports a reset as an orderly end (a native client
        // sees the reset), so only the end itself can be checked here.
        EXPECT_TRUE(r.closed || r.failed);
#else
        EXPECT_EQ(r.closed, c.orderly);
        EXPECT_EQ(r.failed, !c.orderly);
#endif
        peer::closeSocket(client);
        client = peer::kInvalidSocket;
    }
    EXPECT_EQ(sim.requestCount(), 2u);
    EXPECT_EQ(sim.connectionCount(), 2u);
}

TEST_F(SimulatorTest, SplitAnswerArrivesInPiecesThatAssemble) {
    sim.faults().splitPieces = 3;
    sim.faults().splitGapMs = 100;
    int64_t start = peer::monotonicMs();
    sendBytes(request);
    Received r = receiveFor(client, kRequestSize, 2000);
    int64_t elapsed = peer::monotonicMs() - start;
    EXPECT_EQ(r.bytes, request);
    EXPECT_EQ(r.pieces, (std::vector<size_t>{2, 2, 2}));
    EXPECT_GE(elapsed, 190);
}

TEST_F(SimulatorTest, TrailingBytesFollowTheAnswer) {
    sim.faults().trailingBytes = 3;
    sendBytes(request);
    Received r = receiveFor(client, kRequestSize + 3, 2000);
    Bytes expected = request;
    expected.insert(expected.end(), 3, plcsim::kTrailingByte);
    EXPECT_EQ(r.bytes, expected);
    // Nothing beyond them.
    EXPECT_TRUE(receiveFor(client, 1, 200).bytes.empty());
}

TEST_F(SimulatorTest, AnswerDelayHoldsTheAnswerBack) {
    sim.faults().answerDelayMs = 400;
    sendBytes(request);
    EXPECT_TRUE(receiveFor(client, 1, 250).bytes.empty());
    Received r = receiveFor(client, kRequestSize, 2000);
    EXPECT_EQ(r.bytes, request);
}

TEST_F(SimulatorTest, StopIsPromptWithClientsConnected) {
    // One client idle, one with half a request, one awaiting a long-delayed answer.
    peer::Socket partial = peer::connectLoopback(sim.port());
    peer::Socket waiting = peer::connectLoopback(sim.port());
    ASSERT_NE(partial, peer::kInvalidSocket);
    ASSERT_NE(waiting, peer::kInvalidSocket);
    sim.faults().answerDelayMs = 10000;
    ASSERT_TRUE(peer::sendAll(partial, request.data(), 3));
    ASSERT_TRUE(peer::sendAll(waiting, request.data(), request.size()));
    ASSERT_TRUE(sim.waitForRequests(1, 2000));

    int64_t start = peer::monotonicMs();
    sim.stop();
    EXPECT_LT(peer::monotonicMs() - start, 500);

    for (peer::Socket s : {client, partial, waiting}) {
        Received r = receiveFor(s, 1, 2000);
        EXPECT_TRUE(r.bytes.empty());
        EXPECT_TRUE(r.closed || r.failed);
    }
    EXPECT_EQ(peer::connectLoopback(sim.port()), peer::kInvalidSocket);
    sim.stop();  // a second stop is harmless
    peer::closeSocket(partial);
    peer::closeSocket(waiting);
}

#if !defined(_WIN32)
// Talks to a serial line's other end the way the library would.
void roundTrip(int fd, const Bytes& request) {
    ASSERT_TRUE(peer::writeAllFd(fd, request.data(), request.size()));
    Bytes got;
    int64_t end = peer::monotonicMs() + 2000;
    while (got.size() < request.size() && peer::monotonicMs() < end) {
        if (peer::waitReadableFd(fd, 100) != 1) continue;
        uint8_t buffer[64];
        int n = peer::readFd(fd, buffer, sizeof(buffer));
        ASSERT_GT(n, 0);
        got.insert(got.end(), buffer, buffer + n);
    }
    EXPECT_EQ(got, request);
}
#endif

TEST(SimulatorLine, PtyRoundTripSurvivesReopening) {
#if defined(_WIN32)
    GTEST_SKIP() << "no pseudo-terminals on Windows; a COM port is served with startSerial";
#else
    plcsim::Simulator sim(std::unique_ptr<plcsim::Protocol>(new EchoProtocol));
    ASSERT_TRUE(sim.startPty());
    ASSERT_FALSE(sim.devicePath().empty());
    // Bytes that a line discipline would alter (CR, LF, ^C, ^S, DEL).
    const Bytes requests[] = {plcsim::fromHex("0D0A03137F00"), plcsim::fromHex("05FF8011AA0D")};
    for (const Bytes& request : requests) {
        int fd = -1;
        ASSERT_TRUE(peer::openSerialDevice(sim.devicePath(), &fd));
        roundTrip(fd, request);
        peer::closeSerialDevice(fd);
    }
    ASSERT_EQ(sim.requestCount(), 2u);
    EXPECT_EQ(sim.requests()[0], requests[0]);
    EXPECT_EQ(sim.requests()[1], requests[1]);
    int64_t start = peer::monotonicMs();
    sim.stop();
    EXPECT_LT(peer::monotonicMs() - start, 500);
#endif
}

TEST(SimulatorLine, ServesAnExistingSerialDevice) {
#if defined(_WIN32)
    GTEST_SKIP() << "a COM port pair needs socat links in the Wine prefix; the serial family's suite covers it";
#else
    // A pty stands in for the serial line: the simulator opens its device side.
    peer::Pty line;
    ASSERT_TRUE(peer::openPty(&line));
    plcsim::Simulator sim(std::unique_ptr<plcsim::Protocol>(new EchoProtocol));
    ASSERT_TRUE(sim.startSerial(line.devicePath));
    EXPECT_EQ(sim.devicePath(), line.devicePath);
    roundTrip(line.controller, plcsim::fromHex("0D0A03137F00"));
    EXPECT_EQ(sim.requestCount(), 1u);
    sim.stop();
    peer::closePty(&line);
#endif
}

TEST(HexText, ConvertsBothWays) {
    EXPECT_EQ(plcsim::toHex(plcsim::fromHex("00 0a\tFf 7E\r\n")), "000AFF7E");
    EXPECT_TRUE(plcsim::fromHex("012").empty());
    EXPECT_TRUE(plcsim::fromHex("0G").empty());
}

}  // namespace
