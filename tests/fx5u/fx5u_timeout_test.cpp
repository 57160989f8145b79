// The FX5U answer deadline for an answer that trickles past it (the silent
// peer is in tcp_family_timeout_test). Each case waits out the deadline.
#include <gtest/gtest.h>

#include "fx5u_support.h"
#include "runtime/transport.h"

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

}  // namespace
}  // namespace fx5u_test
