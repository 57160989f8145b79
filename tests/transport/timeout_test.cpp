// Real time-outs against a silent peer: the answer deadline and the socket's
// own receive time-out. Each takes about three seconds.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "loopback_link.h"
#include "transport_fakes.h"

using namespace transport_test;

namespace {

class SilentPeer : public LoopbackLink {};

TEST_F(SilentPeer, AnswerDeadlineEndsBetween3000And3100MsAfterTheSend) {
    PlatformOverride override;
    ErrorCapture::install(override);
    drainSocket(client);
    std::vector<uint8_t> request = sampleRequest();
    ASSERT_EQ(sendRequest(client, request.data(), 12), 12);
    int64_t deadlineStart = readDeadlineClock();
    int64_t before = peer::monotonicMs();
    uint8_t answer[12];
    int received = 0;
    EXPECT_EQ(collectAnswer(client, answer, 0, 12, deadlineStart, &received), PLC_TIMEOUT);
    int64_t took = peer::monotonicMs() - before;
    EXPECT_GE(took, 2995);  // the two monotonic clocks may differ by a tick
    EXPECT_LE(took, 3100);
    EXPECT_EQ(received, 0);
    EXPECT_EQ(serverReceives(12), request);
    // The deadline decided, and the receive that it ended says so once.
    EXPECT_EQ(ErrorCapture::text, "ERROR: recv failed, WSA code: 10060\n");
}

// The system time set an hour on, or back, in the middle of an exchange:
// the deadline still ends 3000 ms after the send, never at once, never later.
TEST_F(SilentPeer, SettingTheSystemTimeMovesNoDeadline) {
    for (int64_t stepMs : {int64_t(3600000), int64_t(-3600000)}) {
        SCOPED_TRACE(stepMs);
        static int64_t step;
        static PlatformOps real;
        real = platformOps();
        step = 0;
        PlatformOverride override;
        ErrorCapture::install(override);
        override.ops().systemTimeAsFileTime = [] { return real.systemTimeAsFileTime() + step * 10000; };
        std::vector<uint8_t> request = sampleRequest();
        ASSERT_EQ(sendRequest(client, request.data(), 12), 12);
        int64_t deadlineStart = readDeadlineClock();
        int64_t before = peer::monotonicMs();
        step = stepMs;
        uint8_t answer[12];
        int received = 0;
        EXPECT_EQ(collectAnswer(client, answer, 0, 12, deadlineStart, &received), PLC_TIMEOUT);
        int64_t took = peer::monotonicMs() - before;
        EXPECT_GE(took, 2995);
        EXPECT_LE(took, 3100);
        EXPECT_EQ(serverReceives(12), request);
    }
}

TEST_F(SilentPeer, BlockingReceiveTimesOutWithin3000MsAsTimedOut) {
    PlatformOverride override;
    ErrorCapture::install(override);
    uint8_t answer[4];
    int64_t before = peer::monotonicMs();
    EXPECT_EQ(receiveSome(client, answer, 4), -1);
    int64_t took = peer::monotonicMs() - before;
    // Never later than the 3000 ms asked for (Linux is asked for 7/8 of it,
    // since its timers may end a receive up to 1/8 late).
    EXPECT_GE(took, 2600);
    EXPECT_LE(took, 3060);
    EXPECT_EQ(platformOps().socketLastError(), PLATFORM_WSAETIMEDOUT);
    EXPECT_EQ(mapLinkError(LINK_TCP), PLC_TIMEOUT);
    EXPECT_EQ(ErrorCapture::text, "ERROR: recv failed, WSA code: 10060\n");
}

TEST_F(SilentPeer, AnswerThatArrivesLateInTheDeadlineIsTaken) {
    PlatformOverride override;
    ErrorCapture::install(override);
    std::vector<uint8_t> request = sampleRequest();
    ASSERT_EQ(sendRequest(client, request.data(), 12), 12);
    int64_t deadlineStart = readDeadlineClock();
    std::thread late([this] {
        peer::sleepMs(2800);
        peer::sendAll(server, "\x01\x02\x03", 3);
    });
    uint8_t answer[3];
    int received = 0;
    EXPECT_EQ(collectAnswer(client, answer, 0, 3, deadlineStart, &received), PLC_OK);
    late.join();
    EXPECT_EQ(received, 3);
    EXPECT_EQ(ErrorCapture::text, "");
}

}  // namespace
