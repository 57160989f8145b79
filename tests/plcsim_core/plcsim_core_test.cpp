// The simulator core against a fixed-length echo protocol: what is recorded,
// how each common fault looks from the client side, and a clean stop.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "peer_net.h"
#include "protocol_fx.h"
#include "raw_client.h"
#include "simulator.h"

using plcsim::Bytes;

namespace {

// Runs a live simulator on its own threads and talks to it through real sockets or a
// pseudo-terminal, then compares what the client got back with what the simulator recorded,
// counted or reported. The echo protocols frame by length alone, so a test can predict an answer
// from the bytes it sent. The fixture starts a server and one client; tests that need another
// protocol, limit or line build their own simulator. Because the simulator works in parallel,
// counts are read after a wait with a deadline or after an answer has arrived, and lines collected
// from its threads are kept under a mutex.
const size_t kRequestSize = 6;

// Requests are kRequestSize bytes; the answer echoes them.
class EchoProtocol : public plcsim::Protocol {
public:
    const char* name() const override { return "echo"; }
    // Returning 0 means the request is not complete yet. With 10 bytes buffered this returns 6,
    // which leaves 4 as the start of the next request.
    size_t requestLength(const uint8_t*, size_t length) override { return length >= kRequestSize ? kRequestSize : 0; }
    Bytes answer(const uint8_t* request, size_t length, plcsim::PlcMemory&) override {
        return Bytes(request, request + length);
    }
};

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
        // A failed assertion in SetUp skips the test body but still runs TearDown, so the client
        // may never have been connected.
        if (client != peer::kInvalidSocket) peer::closeSocket(client);
        sim.stop();
    }
    // The assertion returns from this helper alone; the calling test records the failure and
    // carries on.
    void sendBytes(const Bytes& bytes) { ASSERT_TRUE(peer::sendAll(client, bytes.data(), bytes.size())); }
    std::vector<std::string> traced() {
        // Copies under the lock because the trace sink may be appending from a simulator thread.
        std::lock_guard<std::mutex> lock(traceMutex);
        return traceLines;
    }

    // Outlives the simulator's threads, which stop in TearDown.
    std::mutex traceMutex;
    std::vector<std::string> traceLines;

    // Declared after the trace members, so it is destroyed before them.
    plcsim::Simulator sim{std::unique_ptr<plcsim::Protocol>(new EchoProtocol)};
    // kInvalidSocket marks that no client is open. A test that closes the client must set this
    // back, or TearDown would close the same socket twice.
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
    // Four bytes are too few for a request. The pause makes it likely that they are read alone, so
    // the next ten must complete A4A5, supply all of B0 to B5 and leave C0C1 pending.
    sendBytes(Bytes(stream.begin(), stream.begin() + 4));
    peer::sleepMs(50);
    sendBytes(Bytes(stream.begin() + 4, stream.end()));

    // This wait covers the requests; the two echoes, 12 bytes together, are then collected with
    // their own deadline.
    ASSERT_TRUE(sim.waitForRequests(2, 2000));
    Received r = receiveFor(client, 12, 2000);
    EXPECT_EQ(plcsim::toHex(r.bytes), "A0A1A2A3A4A5B0B1B2B3B4B5");
    ASSERT_EQ(sim.requestCount(), 2u);
    EXPECT_EQ(sim.requests()[0], plcsim::fromHex("A0A1A2A3A4A5"));
    EXPECT_EQ(sim.requests()[1], plcsim::fromHex("B0B1B2B3B4B5"));
    // The raw byte record includes the pending C0C1, although the request count is still 2.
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
    // Silence can be shown only by waiting it out, so this test takes the full 500 ms when it
    // passes. The last check tells a mute simulator from one that hung up.
    sendBytes(request);
    ASSERT_TRUE(sim.waitForRequests(1, 2000));
    Received r = receiveFor(client, 1, 500);
    EXPECT_TRUE(r.bytes.empty());
    EXPECT_FALSE(r.closed || r.failed);
}

TEST_F(SimulatorTest, CloseAndResetOnRequestEndTheConnection) {
    struct Case {
        const char* name;
        // A pointer to member lets one loop body switch on a different fault for each case.
        std::atomic<bool> plcsim::CommonFaults::*fault;
        bool orderly;
    };
    const Case cases[] = {
        {"close", &plcsim::CommonFaults::closeOnRequest, true},
        {"reset", &plcsim::CommonFaults::resetOnRequest, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both cases share one simulator, so the fault set by the previous case has to be cleared
        // first.
        sim.faults().closeOnRequest = false;
        sim.faults().resetOnRequest = false;
        (sim.faults().*c.fault) = true;
        // The first case uses the connection from SetUp. It is closed at the end of the pass, so
        // the second case connects anew, which gives the two connections counted below.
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
        // An orderly close reads as end of stream, while a reset makes the receive fail. Exactly
        // one of the two is expected per case.
        EXPECT_EQ(r.closed, c.orderly);
        EXPECT_EQ(r.failed, !c.orderly);
#endif
        peer::closeSocket(client);
        client = peer::kInvalidSocket;
    }
    // A request that ends its connection is still recorded, one for each case.
    EXPECT_EQ(sim.requestCount(), 2u);
    EXPECT_EQ(sim.connectionCount(), 2u);
}

TEST_F(SimulatorTest, SplitAnswerArrivesInPiecesThatAssemble) {
    const int kGapMs = 200;
    // Six bytes in three pieces make 2 bytes per piece with two gaps between them.
    sim.faults().splitPieces = 3;
    sim.faults().splitGapMs = kGapMs;
    int64_t start = peer::monotonicMs();
    sendBytes(request);
    Received r = receiveFor(client, kRequestSize, 3000);
    int64_t elapsed = peer::monotonicMs() - start;
    EXPECT_EQ(r.bytes, request);
    // Pieces of 2 bytes; a reader held up past a gap finds two of them
    // waiting, so it reads whole pieces, and more than once.
    EXPECT_GE(r.pieces.size(), 2u);
    for (size_t piece : r.pieces) EXPECT_EQ(piece % 2, 0u) << piece;
    // Two gaps of 200 ms make 400 ms; the 10 ms of slack lowers the bound to 390.
    EXPECT_GE(elapsed, 2 * kGapMs - 10);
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
    // The answer is due 400 ms after the request, so a 250 ms wait must find nothing, and the next
    // read picks it up.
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
    // Half a request never counts, so the wait for one request below is met by the other client's
    // complete one.
    ASSERT_TRUE(peer::sendAll(partial, request.data(), 3));
    ASSERT_TRUE(peer::sendAll(waiting, request.data(), request.size()));
    ASSERT_TRUE(sim.waitForRequests(1, 2000));

    int64_t start = peer::monotonicMs();
    sim.stop();
    // With a 10000 ms answer delay pending, finishing within 500 ms shows that stopping cuts the
    // delay short.
    EXPECT_LT(peer::monotonicMs() - start, 500);

    // Whichever state a client was in, it must see its connection end without receiving a byte;
    // for the waiting one, that means the delayed answer is dropped.
    for (peer::Socket s : {client, partial, waiting}) {
        Received r = receiveFor(s, 1, 2000);
        EXPECT_TRUE(r.bytes.empty());
        EXPECT_TRUE(r.closed || r.failed);
    }
    // The listening port must be gone too, not just the accepted connections.
    EXPECT_EQ(peer::connectLoopback(sim.port()), peer::kInvalidSocket);
    sim.stop();  // a second stop is harmless
    peer::closeSocket(partial);
    peer::closeSocket(waiting);
}

// The lines of a simulator's event sink, which its threads call, from now
// until this goes.
class EventLines {
public:
    explicit EventLines(plcsim::Simulator& sim) : sim_(sim) {
        // The sink captures this, which is why the class cannot be copied. Declare an object of
        // this class after its simulator, so that it goes first.
        sim_.setEventSink([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(line);
        });
    }
    // Removes the sink before the mutex and the lines are destroyed, so a later event does not
    // reach a dead object.
    ~EventLines() { sim_.setEventSink(nullptr); }
    EventLines(const EventLines&) = delete;
    EventLines& operator=(const EventLines&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

private:
    plcsim::Simulator& sim_;
    // Mutable so that the const lines() can lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Echoes requests; while the simulator says its faults apply, the first byte
// comes back inverted, so each answer shows whether the fault window was open.
class FlaggingEchoProtocol : public EchoProtocol {
public:
    Bytes answer(const uint8_t* request, size_t length, plcsim::PlcMemory& memory) override {
        Bytes out = EchoProtocol::answer(request, length, memory);
        // For the first byte 10 sent by the window test, a faulty answer starts with EF.
        if (faultsActive()) out[0] = static_cast<uint8_t>(~out[0]);
        return out;
    }
};

TEST(FaultWindow, OnlyTheRequestsInsideTheWindowGetTheFaults) {
    struct Case {
        // The window skips the first "after" requests and then covers "count" of them, where 0
        // means without end. With 2 and 2, requests 3 and 4 are faulty: nnffnn.
        uint64_t after, count;
        const char* pattern;  // per request: f faulty, n normal
    };
    const Case cases[] = {
        {0, 0, "ffffff"}, {2, 0, "nnffff"}, {2, 2, "nnffnn"}, {0, 1, "fnnnnn"}, {5, 0, "nnnnnf"},
    };
    peer::startNetworking();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.after) + "/" + std::to_string(c.count));
        plcsim::Simulator sim{std::unique_ptr<plcsim::Protocol>(new FlaggingEchoProtocol)};
        sim.faults().faultAfter = c.after;
        sim.faults().faultCount = c.count;
        sim.faults().trailingBytes = 2;
        // Attached before the start, so no event is missed.
        EventLines events(sim);
        ASSERT_TRUE(sim.startTcp());
        // Requests are counted over every connection: they alternate between two.
        peer::Socket clients[2] = {peer::connectLoopback(sim.port()), peer::connectLoopback(sim.port())};
        ASSERT_NE(clients[0], peer::kInvalidSocket);
        ASSERT_NE(clients[1], peer::kInvalidSocket);
        std::string seen;
        for (int i = 0; i < 6; ++i) {
            Bytes request = plcsim::fromHex("10 11 12 13 14 15");
            request[5] = static_cast<uint8_t>(i);
            // Even turns use the first connection and odd turns the second, so a count kept per
            // connection would give a different pattern.
            peer::Socket s = clients[i % 2];
            ASSERT_TRUE(peer::sendAll(s, request.data(), request.size()));
            // The expected pattern sets just how many bytes to wait for; the verdict comes from
            // the answer's first byte.
            bool faulty = c.pattern[i] == 'f';
            // A faulty answer carries the trailing bytes as well.
            Received r = receiveFor(s, kRequestSize + (faulty ? 2 : 0), 2000);
            ASSERT_GE(r.bytes.size(), kRequestSize) << i;
            bool flagged = r.bytes[0] == static_cast<uint8_t>(~request[0]);
            seen += flagged ? 'f' : 'n';
            // Ties two effects together: the protocol's own view of the window and the trailing
            // bytes the simulator adds must switch on the same request.
            EXPECT_EQ(r.bytes.size(), kRequestSize + (flagged ? 2u : 0u)) << i;
        }
        EXPECT_EQ(seen, c.pattern);
        EXPECT_EQ(sim.requestsSeen(), 6u);
        // The simulator is stopped before its events are compared, so none can arrive in between.
        sim.stop();
        for (peer::Socket s : clients) peer::closeSocket(s);
        std::vector<std::string> expected;
        // Requests are numbered from 1 here. With 2 and 2 the lines name request 3 and request 4.
        // A window open from the start reports no opening, and one without end reports no closing.
        if (c.after > 0) expected.push_back("faults on from request " + std::to_string(c.after + 1));
        if (c.count > 0) expected.push_back("faults off after request " + std::to_string(c.after + c.count));
        EXPECT_EQ(events.lines(), expected);
    }
}

TEST(FaultWindow, CloseAfterTheFirstRequestsDropsTheConnection) {
    peer::startNetworking();
    plcsim::Simulator sim{std::unique_ptr<plcsim::Protocol>(new EchoProtocol)};
    sim.faults().closeOnRequest = true;
    sim.faults().faultAfter = 2;
    ASSERT_TRUE(sim.startTcp());
    peer::Socket client = peer::connectLoopback(sim.port());
    ASSERT_NE(client, peer::kInvalidSocket);
    const Bytes request = plcsim::fromHex("01 02 03 04 05 06");
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(peer::sendAll(client, request.data(), request.size()));
        EXPECT_EQ(receiveFor(client, kRequestSize, 2000).bytes, request) << i;
    }
    // Two requests were echoed normally, so this third one is the first inside the window and must
    // end the connection.
    ASSERT_TRUE(peer::sendAll(client, request.data(), request.size()));
    Received r = receiveFor(client, 1, 2000);
    EXPECT_TRUE(r.bytes.empty());
    EXPECT_TRUE(r.closed);
    peer::closeSocket(client);
}

TEST(ConnectionLimit, ConnectionsBeyondTheLimitAreClosedAndTheOthersServed) {
    peer::startNetworking();
    plcsim::Simulator sim{std::unique_ptr<plcsim::Protocol>(new EchoProtocol)};
    EXPECT_EQ(sim.connectionLimit(), plcsim::Simulator::kDefaultConnectionLimit);
    sim.setConnectionLimit(2);
    ASSERT_TRUE(sim.startTcp());
    const Bytes request = plcsim::fromHex("01 02 03 04 05 06");
    // Returns a bool instead of asserting, so callers choose whether a failure ends the test.
    auto exchange = [&](peer::Socket s) {
        if (!peer::sendAll(s, request.data(), request.size())) return false;
        return receiveFor(s, kRequestSize, 2000).bytes == request;
    };
    peer::Socket a = peer::connectLoopback(sim.port());
    peer::Socket b = peer::connectLoopback(sim.port());
    // A completed exchange proves that the simulator has taken the connection. Without these two,
    // the third client might be counted ahead of one of them.
    ASSERT_TRUE(exchange(a));
    ASSERT_TRUE(exchange(b));

    peer::Socket over = peer::connectLoopback(sim.port());
    // Connecting succeeds even over the limit; the refusal shows afterwards as a connection that
    // ends without data.
    ASSERT_NE(over, peer::kInvalidSocket);
    Received r = receiveFor(over, 1, 2000);
    EXPECT_TRUE(r.bytes.empty());
    EXPECT_TRUE(r.closed || r.failed);
    EXPECT_EQ(sim.refusedConnectionCount(), 1u);
    // Refused connections have their own counter and are left out of this one.
    EXPECT_EQ(sim.connectionCount(), 2u);
    EXPECT_TRUE(exchange(a));
    peer::closeSocket(over);

    // Once one ends, a new one is served.
    peer::closeSocket(b);
    // The simulator notices the close on its own thread, so poll for up to 2 seconds. Connecting
    // sooner could still meet the limit and be refused.
    for (int i = 0; i < 200 && sim.openConnectionCount() > 1; ++i) peer::sleepMs(10);
    ASSERT_EQ(sim.openConnectionCount(), 1u);
    peer::Socket c = peer::connectLoopback(sim.port());
    EXPECT_TRUE(exchange(c));
    EXPECT_EQ(sim.refusedConnectionCount(), 1u);
    peer::closeSocket(a);
    peer::closeSocket(c);
}

// Needs more bytes forever: no request ever ends.
class NeverEndingProtocol : public EchoProtocol {
public:
    // Reports an incomplete request however much is buffered, so any bound must come from the
    // simulator itself.
    size_t requestLength(const uint8_t*, size_t) override { return 0; }
};

TEST(BoundedInput, AFrameThatNeverEndsClosesTheConnection) {
    struct Case {
        const char* name;
        std::unique_ptr<plcsim::Protocol> (*make)();
        Bytes start;
    };
    const Case cases[] = {
        // An FX frame of an unknown command whose ETX never comes.
        {"fx", plcsim::makeFxProtocol, plcsim::fromHex("02 58")},
        {"never-ending", [] { return std::unique_ptr<plcsim::Protocol>(new NeverEndingProtocol); }, Bytes()},
    };
    const size_t kChunk = 4096;
    // 8 MiB, or 2048 chunks: a ceiling that keeps the loop finite if the connection is never
    // closed.
    const size_t kMostSent = 8u << 20;
    peer::startNetworking();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        plcsim::Simulator sim{c.make()};
        sim.setRecording(false);
        EventLines events(sim);
        ASSERT_TRUE(sim.startTcp());
        peer::Socket client = peer::connectLoopback(sim.port());
        ASSERT_NE(client, peer::kInvalidSocket);
        ASSERT_TRUE(peer::sendAll(client, c.start.data(), c.start.size()));
        // The letter A is not the ETX that would end an FX frame, so the filler only makes the
        // frame longer.
        const Bytes filler(kChunk, 'A');
        size_t sent = 0;
        bool ended = false;
        while (sent < kMostSent && !ended) {
            // A failed send is one way to learn that the other side has closed the connection.
            if (!peer::sendAll(client, filler.data(), filler.size())) {
                ended = true;
                break;
            }
            sent += kChunk;
            // The zero timeout makes this a poll, so sending goes on at full speed. A closed
            // connection also counts as readable, and the receive then tells the end from data.
            if (peer::waitReadable(client, 0) == 1) {
                Received r = receiveFor(client, 1, 100);
                ended = r.closed || r.failed;
            }
        }
        // Reached only when the whole 8 MiB went out. It tells a late close from none, but the
        // check on the bytes sent fails either way.
        if (!ended) ended = receiveFor(client, 1, 2000).closed;
        EXPECT_TRUE(ended) << sent << " bytes sent, the connection still open";
        EXPECT_LT(sent, kMostSent);
        for (int i = 0; i < 200 && sim.openConnectionCount() > 0; ++i) peer::sleepMs(10);
        EXPECT_EQ(sim.openConnectionCount(), 0u);
        peer::closeSocket(client);
        sim.stop();
        std::vector<std::string> lines = events.lines();
        // Exactly one event is expected, however many chunks were sent before the connection
        // ended.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("without a complete request"), std::string::npos) << lines[0];
    }
}

#if !defined(_WIN32)
// Talks to a serial line's other end the way the library would.
void roundTrip(int fd, const Bytes& request) {
    ASSERT_TRUE(peer::writeAllFd(fd, request.data(), request.size()));
    Bytes got;
    int64_t end = peer::monotonicMs() + 2000;
    // A serial line may deliver the echo in parts, so reading goes on until the length matches. On
    // time-out the loop ends and the comparison below reports what did arrive.
    while (got.size() < request.size() && peer::monotonicMs() < end) {
        // Waiting in steps of 100 ms lets the loop check its 2 second deadline again.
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
        // The device is opened and closed again for each request, so the second round trip works
        // only if the simulator survives the other side going away.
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
    // Here the test holds the controller end and the simulator the device end, the reverse of the
    // test above.
    roundTrip(line.controller, plcsim::fromHex("0D0A03137F00"));
    EXPECT_EQ(sim.requestCount(), 1u);
    sim.stop();
    // The test opened this pair, so it closes it, after the simulator has stopped using its end.
    peer::closePty(&line);
#endif
}

TEST(HexText, ConvertsBothWays) {
    // Spaces, tabs, line ends and mixed case are accepted on the way in; the output is upper case
    // without separators.
    EXPECT_EQ(plcsim::toHex(plcsim::fromHex("00 0a\tFf 7E\r\n")), "000AFF7E");
    // Bad text gives an empty result, not the part that could be read: an odd digit count does not
    // yield 01.
    EXPECT_TRUE(plcsim::fromHex("012").empty());
    EXPECT_TRUE(plcsim::fromHex("0G").empty());
}

}  // namespace
