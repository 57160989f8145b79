// Drain, send and answer collection against a real peer on 127.0.0.1, with
// the deadline boundary under a clock the test sets.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "loopback_link.h"
#include "transport_fakes.h"

using namespace transport_test;

namespace {

class Exchange : public LoopbackLink {};

TEST_F(Exchange, SetUpGivesAWorkingLinkInBothDirections) {
    std::vector<uint8_t> request = sampleRequest();
    ASSERT_EQ(sendRequest(client, request.data(), 12), 12);
    EXPECT_EQ(serverReceives(12), request);
    serverSends({0x10, 0x20, 0x30});
    uint8_t answer[3] = {};
    int received = 0;
    EXPECT_EQ(collectAnswer(client, answer, 0, 3, readDeadlineClock(), &received), PLC_OK);
    EXPECT_EQ(received, 3);
    EXPECT_EQ(std::vector<uint8_t>(answer, answer + 3), (std::vector<uint8_t>{0x10, 0x20, 0x30}));
}

TEST_F(Exchange, DrainDiscardsStaleInputAndLeavesTheSocketBlocking) {
    std::vector<uint8_t> stale(300, 0x5A);
    serverSends(stale);
    waitForInput();
    peer::sleepMs(100);  // all of it on the library's side
    EXPECT_EQ(drainSocket(client), 300);
    EXPECT_EQ(drainSocket(client), 0);
    // Still open and blocking: a receive waits for the answer instead of failing at once.
    std::thread late([this] {
        peer::sleepMs(200);
        peer::sendAll(server, "\x01\x02", 2);
    });
    uint8_t answer[2] = {};
    EXPECT_EQ(receiveSome(client, answer, 2), 2);
    late.join();
    EXPECT_EQ(answer[0], 1);
}

TEST_F(Exchange, DrainReadsWithoutWaitingAndNeverWithTheBlockingReceive) {
    PlatformOverride override;
    static std::atomic<int> blockingReceives, noWaitReceives;
    blockingReceives = 0;
    noWaitReceives = 0;
    override.ops().socketReceive = [](PlatformSocket s, void* b, int n) {
        ++blockingReceives;
        return platformDefaultOps().socketReceive(s, b, n);
    };
    override.ops().socketReceiveNoWait = [](PlatformSocket s, void* b, int n) {
        ++noWaitReceives;
        return platformDefaultOps().socketReceiveNoWait(s, b, n);
    };
    serverSends(std::vector<uint8_t>(600, 1));
    waitForInput();
    peer::sleepMs(100);
    EXPECT_EQ(drainSocket(client), 600);
    EXPECT_EQ(blockingReceives.load(), 0);
    // 256, 256, 88, then the would-block ending.
    EXPECT_EQ(noWaitReceives.load(), 4);
}

TEST_F(Exchange, DrainAfterThePeerClosedGivesMinusOneAndTheRequestStillGoesOut) {
    peer::closeSocket(server);
    server = peer::kInvalidSocket;
    waitForInput();
#ifdef _WIN32
    // Win32 drains what FIONREAD reports, in one call when nothing is there,
    // so a closed connection looks empty: nothing discarded.
    EXPECT_EQ(drainSocket(client), 0);
#else
    EXPECT_EQ(drainSocket(client), -1);
#endif
    std::vector<uint8_t> request = sampleRequest();
    EXPECT_EQ(sendRequest(client, request.data(), 12), 12);
}

TEST_F(Exchange, AnswerInSeveralPiecesIsAssembled) {
    std::thread pieces([this] {
        const uint8_t all[9] = {0, 1, 0, 0, 0, 3, 1, 1, 0x55};
        peer::sendAll(server, all, 3);
        peer::sleepMs(100);
        peer::sendAll(server, all + 3, 2);
        peer::sleepMs(100);
        peer::sendAll(server, all + 5, 4);
    });
    uint8_t answer[9] = {};
    int received = 0;
    int64_t start = readDeadlineClock();
    // A header first, then the rest behind it, as the families collect.
    EXPECT_EQ(collectAnswer(client, answer, 0, 7, start, &received), PLC_OK);
    EXPECT_EQ(received, 7);
    EXPECT_EQ(collectAnswer(client, answer, 7, 2, start, &received), PLC_OK);
    pieces.join();
    EXPECT_EQ(received, 9);
    EXPECT_EQ(std::vector<uint8_t>(answer, answer + 9), (std::vector<uint8_t>{0, 1, 0, 0, 0, 3, 1, 1, 0x55}));
}

TEST_F(Exchange, PeerClosingWhileAnAnswerIsAwaitedGivesDisconnected) {
    serverSends({0xA1, 0xA2, 0xA3});
    peer::sleepMs(50);
    peer::closeSocket(server);
    server = peer::kInvalidSocket;
    uint8_t answer[9] = {};
    int received = 0;
    EXPECT_EQ(collectAnswer(client, answer, 0, 9, readDeadlineClock(), &received), PLC_DISCONNECTED);
    // The running count still tells what arrived before the close.
    EXPECT_EQ(received, 3);
    EXPECT_EQ(answer[2], 0xA3);
}

TEST_F(Exchange, ConnectionResetGivesDisconnectedWithTheResetCode) {
    PlatformOverride override;
    ErrorCapture::install(override);
    peer::closeWithReset(server);
    server = peer::kInvalidSocket;
    waitForInput();
    uint8_t answer[9] = {};
    int received = 0;
    EXPECT_EQ(collectAnswer(client, answer, 0, 9, readDeadlineClock(), &received), PLC_DISCONNECTED);
    EXPECT_EQ(received, 0);
#if defined(_WIN32)
    // Wine hands a reset over as an orderly close; both end the exchange the same way.
    if (!ErrorCapture::text.empty()) {
        EXPECT_EQ(ErrorCapture::text, "ERROR: recv failed, WSA code: 10054\n");
    }
#else
    EXPECT_EQ(ErrorCapture::text, "ERROR: recv failed, WSA code: 10054\n");
#endif
}

TEST_F(Exchange, SendToAResetPeerFailsWithoutKillingTheProcess) {
    PlatformOverride override;
    ErrorCapture::install(override);
    peer::closeWithReset(server);
    server = peer::kInvalidSocket;
    waitForInput();
    std::vector<uint8_t> request = sampleRequest();
    // The first send reports the reset, the later ones a broken pipe, which
    // would raise SIGPIPE: the process is still here to see every failure.
    int failures = 0;
    for (int i = 0; i < 3; ++i) {
        if (sendRequest(client, request.data(), 12) == -1) ++failures;
    }
    EXPECT_GE(failures, 2);
    EXPECT_EQ(mapLinkError(LINK_TCP), PLC_DISCONNECTED);
    std::string line = "ERROR: send failed, WSA code: 10054\n";
    std::string all;
    for (int i = 0; i < failures; ++i) all += line;
    EXPECT_EQ(ErrorCapture::text, all);
}

TEST_F(Exchange, ExchangeAllocatesNothing) {
    PlatformOverride override;
    HeapFaults::install(override);
    serverSends({9, 9, 9});
    waitForInput();
    drainSocket(client);
    std::vector<uint8_t> request = sampleRequest();
    ASSERT_EQ(sendRequest(client, request.data(), 12), 12);
    ASSERT_EQ(serverReceives(12).size(), 12u);
    serverSends({1, 2, 3, 4});
    uint8_t answer[4];
    int received = 0;
    EXPECT_EQ(collectAnswer(client, answer, 0, 4, readDeadlineClock(), &received), PLC_OK);
    EXPECT_EQ(HeapFaults::allocations.load(), 0);
    EXPECT_EQ(HeapFaults::reallocations.load(), 0);
}

TEST(Connect, RefusedConnectionIsReportedAndItsSocketClosed) {
    peer::startNetworking();
    uint16_t port = 0;
    peer::Socket listener = peer::listenLoopback(0, &port);
    ASSERT_NE(listener, peer::kInvalidSocket);
    peer::closeSocket(listener);  // nobody listens there any more
    PlatformOverride override;
    ErrorCapture::install(override);
    static int closes;
    closes = 0;
    override.ops().socketClose = [](PlatformSocket s) {
        ++closes;
        return platformDefaultOps().socketClose(s);
    };
    char address[32];
    snprintf(address, sizeof address, "127.0.0.1:%u", static_cast<unsigned>(port));
    PlatformSocket sock = PLATFORM_INVALID_SOCKET;
    EXPECT_EQ(setUpTcpLink(address, &sock), PLC_FAILED);
    EXPECT_EQ(sock, PLATFORM_INVALID_SOCKET);
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(ErrorCapture::text, "ERROR: connect failed, WSA code: 10061\n");
}

// ---------------------------------------------------------------- the deadline under a set clock

class Deadline : public LoopbackLink {
protected:
    static constexpr int64_t kStart = 1714990830000ll;
};

TEST_F(Deadline, ElapsedOfExactly3000StillReceives) {
    serverSends({1, 2, 3, 4});
    waitForInput();
    PlatformOverride override;
    FakeClock::install(override, {kStart + kAnswerDeadlineMs});
    uint8_t answer[4] = {};
    int received = 0;
    EXPECT_EQ(collectAnswer(client, answer, 0, 4, kStart, &received), PLC_OK);
    EXPECT_EQ(received, 4);
}

TEST_F(Deadline, ElapsedOf3001EndsWithTimeoutAfterADrain) {
    serverSends({1, 2, 3, 4});
    waitForInput();
    PlatformOverride override;
    FakeClock::install(override, {kStart + 3001});
    uint8_t answer[4] = {};
    int received = 0;
    EXPECT_EQ(collectAnswer(client, answer, 0, 4, kStart, &received), PLC_TIMEOUT);
    EXPECT_EQ(received, 0);
    // The bytes that came too late were drained.
    EXPECT_EQ(platformOps().socketWaitReadable(client, 0), 0);
}

TEST_F(Deadline, ElapsedTimeIsTestedBeforeEveryReceive) {
    std::thread pieces([this] {
        peer::sendAll(server, "\x01\x02", 2);
        peer::sleepMs(150);
        peer::sendAll(server, "\x03\x04", 2);
    });
    waitForInput();
    peer::sleepMs(50);
    PlatformOverride override;
    // First receive at 3000 ms, the second attempt at 3001 ms.
    FakeClock::install(override, {kStart + kAnswerDeadlineMs, kStart + kAnswerDeadlineMs + 1});
    uint8_t answer[4] = {};
    int received = 0;
    EXPECT_EQ(collectAnswer(client, answer, 0, 4, kStart, &received), PLC_TIMEOUT);
    pieces.join();
    EXPECT_EQ(received, 2);
}

TEST_F(Deadline, AClockThatWentBackStillAllowsAReceive) {
    serverSends({7});
    waitForInput();
    PlatformOverride override;
    FakeClock::install(override, {kStart - 60000});
    uint8_t answer[1] = {};
    int received = 0;
    EXPECT_EQ(collectAnswer(client, answer, 0, 1, kStart, &received), PLC_OK);
}

TEST_F(Deadline, NoWaitRunsPastTheDeadline) {
    PlatformOverride override;
    static std::vector<uint32_t> waits;
    waits.clear();
    // The time runs out at once; the clock says how much of it passed.
    override.ops().socketWaitReadable = [](PlatformSocket, uint32_t ms) {
        waits.push_back(ms);
        return 0;
    };
    // A later piece of an answer begun: 10 ms left, the wait may last 11 ms,
    // then the deadline has passed.
    FakeClock::install(override, {kStart + 2990, kStart + 3001});
    uint8_t answer[4] = {};
    int received = 1;
    EXPECT_EQ(collectAnswer(client, answer, 1, 3, kStart, &received), PLC_TIMEOUT);
    EXPECT_EQ(waits, (std::vector<uint32_t>{11}));
    // A clock that went back waits one deadline at most.
    waits.clear();
    FakeClock::install(override, {kStart - 60000, kStart + 3001});
    EXPECT_EQ(collectAnswer(client, answer, 1, 3, kStart, &received), PLC_TIMEOUT);
    EXPECT_EQ(waits, (std::vector<uint32_t>{3001}));
}

TEST_F(Deadline, FailedWaitEndsTheExchangeWithoutABlockingReceive) {
    PlatformOverride override;
    static int receives;
    receives = 0;
    override.ops().socketWaitReadable = [](PlatformSocket, uint32_t) {
        platformOps().setSocketLastError(PLATFORM_WSAENOTSOCK);
        return -1;
    };
    override.ops().socketReceive = [](PlatformSocket s, void* b, int n) {
        ++receives;
        return platformDefaultOps().socketReceive(s, b, n);
    };
    // A later piece: the first one is received without a wait.
    uint8_t answer[4] = {};
    int received = 1;
    EXPECT_EQ(collectAnswer(client, answer, 1, 3, readDeadlineClock(), &received), PLC_SYSTEM_ERROR);
    EXPECT_EQ(receives, 0);
}

// The "recv failed" line tells of a receive that failed. A time-out that ends
// a receive before the deadline is no failure (Linux is asked to end one
// early); the deadline passing is one, whatever had come, and so is a failed
// readiness wait. Each exchange writes one line at most.
TEST_F(Deadline, TheRecvFailedLineIsWrittenForAFailedReceiveOnly) {
    struct Case {
        const char* name;
        std::vector<uint8_t> sent;     // by the peer before the exchange
        bool firstReceiveTimesOut;     // ends with WSAETIMEDOUT, before the deadline
        int waitResult;                // of every readiness wait (-1 with WSAENOTSOCK)
        std::vector<int64_t> elapsed;  // at each deadline check
        PlcResult result;
        int received;
        const char* error;
    };
    const Case cases[] = {
        {"a time-out before the deadline, then the answer", {1, 2, 3, 4}, true, 1, {10, 2625}, PLC_OK, 4, ""},
        {"a time-out, then the deadline",
         {},
         true,
         0,
         {10, 2625, 3001},
         PLC_TIMEOUT,
         0,
         "ERROR: recv failed, WSA code: 10060\n"},
        {"a first piece, then the deadline",
         {1, 2},
         false,
         0,
         {10, 2000, 3001},
         PLC_TIMEOUT,
         2,
         "ERROR: recv failed, WSA code: 10060\n"},
        {"a first piece, then a failed wait",
         {1},
         false,
         -1,
         {10, 20},
         PLC_SYSTEM_ERROR,
         1,
         "ERROR: recv failed, WSA code: 10038\n"},
    };
    static const Case* current;
    static int receives;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        current = &c;
        receives = 0;
        if (!c.sent.empty()) {
            serverSends(c.sent);
            waitForInput();
        }
        PlatformOverride override;
        ErrorCapture::install(override);
        FakeClock::install(override, {});
        FakeClock::readings.clear();
        for (int64_t ms : c.elapsed) FakeClock::readings.push_back(kStart + ms);
        override.ops().socketReceive = [](PlatformSocket s, void* b, int n) {
            if (receives++ == 0 && current->firstReceiveTimesOut) {
                platformOps().setSocketLastError(PLATFORM_WSAETIMEDOUT);
                return -1;
            }
            return platformDefaultOps().socketReceive(s, b, n);
        };
        override.ops().socketWaitReadable = [](PlatformSocket, uint32_t) {
            if (current->waitResult < 0) platformOps().setSocketLastError(PLATFORM_WSAENOTSOCK);
            return current->waitResult;
        };
        uint8_t answer[4] = {};
        int received = 0;
        EXPECT_EQ(collectAnswer(client, answer, 0, 4, kStart, &received), c.result);
        EXPECT_EQ(received, c.received);
        EXPECT_EQ(ErrorCapture::text, c.error);
        platformDefaultOps().socketReceiveNoWait(client, answer, sizeof answer);  // what a failure left
    }
}

TEST_F(Deadline, FirstPieceIsReceivedWithoutAReadinessWaitLaterOnesAfterOne) {
    PlatformOverride override;
    static int waits;
    waits = 0;
    override.ops().socketWaitReadable = [](PlatformSocket s, uint32_t ms) {
        ++waits;
        return platformDefaultOps().socketWaitReadable(s, ms);
    };
    ASSERT_TRUE(peer::sendAll(server, "\x01\x02\x03\x04", 4));
    uint8_t answer[8] = {};
    int received = 0;
    EXPECT_EQ(collectAnswer(client, answer, 0, 4, readDeadlineClock(), &received), PLC_OK);
    EXPECT_EQ(waits, 0);
    EXPECT_EQ(received, 4);
    // An answer in two pieces: the second is waited for.
    ASSERT_TRUE(peer::sendAll(server, "\x05", 1));
    std::thread late([this] {
        peer::sleepMs(100);
        peer::sendAll(server, "\x06", 1);
    });
    received = 0;
    EXPECT_EQ(collectAnswer(client, answer, 0, 2, readDeadlineClock(), &received), PLC_OK);
    late.join();
    EXPECT_EQ(received, 2);
    EXPECT_EQ(waits, 1);
    EXPECT_EQ(answer[1], 0x06);
}

}  // namespace
