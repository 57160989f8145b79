// The FX5U answer deadline for an answer that trickles past it (the silent
// peer is in tcp_family_timeout_test), and the "recv failed" line of a late,
// a missing and a broken-off answer. Each case waits out most of the deadline.
#include <gtest/gtest.h>

#include <mutex>
#include <ostream>

#include "fx5u_support.h"
#include "runtime/transport.h"
#include "tests/support/platform_override.h"

namespace fx5u_test {
namespace {

using Fx5uDeadline = Fx5uFixture;

TEST_F(Fx5uDeadline, HeaderAndBodyShareOneDeadline) {
    // One byte every 400 ms: the header is in after 2400 ms, the body would
    // end at 4000 ms, past the deadline that runs from the send.
    sim_->memory().setReg(6, 0x0A0B);
    sim_->faults().splitPieces = 11;
    sim_->faults().splitGapMs = 400;
    const std::string fullAnswer = "0000000000050103020A0B";
    TraceCapture trace;
    int64_t start = nowMs();
    int32_t value = -1;
    EXPECT_EQ(mitsubishiFX5UPlc_getD(handle_, 6, &value), PLC_TIMEOUT);
    int64_t elapsed = millisecondsSince(start);
    trace.finish();
    EXPECT_EQ(value, -1);
    EXPECT_GE(elapsed, kAnswerDeadlineMs);
    EXPECT_LT(elapsed, kAnswerDeadlineMs + 700);
    auto pairs = trace.pairs();
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0].request, "000000000006010300060001");
    // What had arrived: the header and some of the body.
    EXPECT_GE(pairs[0].answer.size(), 14u);
    EXPECT_LT(pairs[0].answer.size(), fullAnswer.size());
    EXPECT_EQ(fullAnswer.compare(0, pairs[0].answer.size(), pairs[0].answer), 0) << pairs[0].answer;
    EXPECT_EQ(pairs[0].result, PLC_TIMEOUT);
}

// When the simulator took the request and when its answer left, by its own
// trace ("<- " as it takes a request, "-> " as it sends the answer), on the
// clock of peer::monotonicMs().
class PeerTimes {
public:
    explicit PeerTimes(plcsim::Simulator& sim) {
        sim.setTraceSink([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            (line.compare(0, 3, "<- ") == 0 ? requestMs_ : answerMs_) = peer::monotonicMs();
        });
    }
    // How long after the request the answer left; -1 while none has.
    int64_t answerAfterMs() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return answerMs_ < 0 || requestMs_ < 0 ? -1 : answerMs_ - requestMs_;
    }
    // When the answer left; -1 while none has.
    int64_t answerAtMs() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return answerMs_;
    }

private:
    mutable std::mutex mutex_;
    int64_t requestMs_ = -1;
    int64_t answerMs_ = -1;
};

// A Write Single Coil whose answer comes late, never, or broken off.
struct ReceiveCase {
    const char* name;
    int answerDelayMs;  // the whole answer leaves this long after the request
    bool silent;
    int firstPieceBytes;  // of the answer, the rest withheld past the deadline; 0: whole
    PlcResult result;
    const char* tracedAnswer;  // the trace's answer text of a failure
    const char* errorText;     // what standard error shows
};

void PrintTo(const ReceiveCase& c, std::ostream* out) { *out << c.name; }

const char kTimedOutLine[] = "ERROR: recv failed, WSA code: 10060\n";

const ReceiveCase kReceiveCases[] = {
    {"AnswerAt2900Ms", 2900, false, 0, PLC_OK, nullptr, ""},
    {"AnswerAt2980Ms", 2980, false, 0, PLC_OK, nullptr, ""},
    {"SilentPeer", 0, true, 0, PLC_TIMEOUT, "", kTimedOutLine},
    {"ThreeOfTheSevenHeaderBytes", 0, false, 3, PLC_TIMEOUT, "000000", kTimedOutLine},
};

// Later than this, an answer the peer meant for the deadline has missed it.
const int64_t kLatestOnTimeMs = kAnswerDeadlineMs - 10;

class Fx5uReceiveLine : public Fx5uFixture, public ::testing::WithParamInterface<ReceiveCase> {};

TEST_P(Fx5uReceiveLine, IsWrittenOnceForAReceiveThatTimesOutAndNeverForAnAnswerInTime) {
    const ReceiveCase& c = GetParam();
    // A loaded machine may wake the peer after the deadline: that try shows
    // nothing about the library, and runs again on a new link.
    const int kTries = 5;
    for (int attempt = 1; attempt <= kTries; ++attempt) {
        if (attempt > 1) serve(plcsim::makeFx5uProtocol());
        PeerTimes peerTimes(*sim_);
        sim_->faults().answerDelayMs = c.answerDelayMs;
        sim_->faults().silent = c.silent;
        if (c.firstPieceBytes > 0) {
            sim_->faults().splitPieces = 12 / c.firstPieceBytes;  // the 12-byte echo of the request
            sim_->faults().splitGapMs = 4 * kAnswerDeadlineMs;
        }
        TraceCapture trace;
        PlatformOverride override;
        ErrorCapture::install(override);
        int64_t start = nowMs();
        int64_t calledAt = peer::monotonicMs();
        PlcResult result = mitsubishiFX5UPlc_setM(handle_, 10, 1);
        int64_t elapsed = millisecondsSince(start);
        trace.finish();
        // A peer woken late may not have sent yet: its own record says when it did.
        if (c.answerDelayMs > 0) waitFor([&] { return peerTimes.answerAfterMs() >= 0; }, kAnswerDeadlineMs);
        int64_t answerAfter = peerTimes.answerAfterMs();
        // Late by the library's deadline, which runs from its send: the
        // request's way to a peer woken late counts, not only the peer's wait.
        if (c.answerDelayMs > 0 && peerTimes.answerAtMs() - calledAt > kLatestOnTimeMs) continue;

        EXPECT_EQ(result, c.result);
        EXPECT_EQ(ErrorCapture::text, c.errorText);
        if (c.result == PLC_OK) {
            EXPECT_GE(answerAfter, c.answerDelayMs);
            EXPECT_GE(elapsed, c.answerDelayMs);
            EXPECT_EQ(trace.lineCount(), 0u);
        } else {
            EXPECT_GE(elapsed, kAnswerDeadlineMs);
            EXPECT_LE(elapsed, kAnswerDeadlineMs + kDeadlineSlackMs);
            EXPECT_TRUE(tracedOnce(trace, "0000000000060105000AFF00", std::string(c.tracedAnswer), PLC_TIMEOUT));
            // Silent: nothing left the peer; broken off: the first piece left at once.
            EXPECT_EQ(answerAfter < 0, c.silent) << answerAfter;
            EXPECT_LT(answerAfter, kAnswerDeadlineMs);
        }
        return;
    }
    FAIL() << "in " << kTries << " tries the peer never sent its answer within " << kLatestOnTimeMs << " ms";
}

INSTANTIATE_TEST_SUITE_P(LateMissingAndBrokenOff, Fx5uReceiveLine, ::testing::ValuesIn(kReceiveCases),
                         [](const ::testing::TestParamInfo<ReceiveCase>& info) { return info.param.name; });

}  // namespace
}  // namespace fx5u_test
