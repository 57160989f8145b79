// The Siemens answer deadline: a silent PLC and an answer that stops half
// way. Each case waits out the 3000 ms deadline.
#include <gtest/gtest.h>
#include <string.h>

#include "runtime/transport.h"
#include "siemens_support.h"

namespace siemens_test {
namespace {

using SiemensDeadline = SiemensFixture;

TEST_F(SiemensDeadline, SilentPlcTimesOutWithTheRequestAndAnEmptyAnswerTraced) {
    sim_->faults().silent = true;
    char text[17];
    memset(text, 'x', sizeof text);
    TraceCapture trace;
    int64_t start = nowMs();
    EXPECT_EQ(siemensPlc_setM(handle_, 255), PLC_TIMEOUT);
    int64_t elapsed = millisecondsSince(start);
    trace.finish();
    EXPECT_GE(elapsed, kAnswerDeadlineMs);
    EXPECT_LE(elapsed, kAnswerDeadlineMs + 100);
    auto pairs = trace.pairs();
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0].request, "02FF");
    EXPECT_EQ(pairs[0].answer, "");
    EXPECT_EQ(pairs[0].result, PLC_TIMEOUT);
    EXPECT_EQ(trace.stdoutLines().size(), 2u);
    // The link stays open, and the next exchange works.
    sim_->faults().silent = false;
    plc_->setStatus(0x0001);
    EXPECT_EQ(siemensPlc_getM(handle_, text), PLC_OK);
    EXPECT_STREQ(text, "1000000000000000");
}

TEST_F(SiemensDeadline, AnswerStoppingHalfWayTimesOutWithWhatArrived) {
    plc_->setStatus(0x8005);
    sim_->faults().splitPieces = 3;
    sim_->faults().splitGapMs = 3500;  // the second piece comes after the deadline
    char text[17];
    memset(text, 'x', sizeof text);
    TraceCapture trace;
    int64_t start = nowMs();
    EXPECT_EQ(siemensPlc_getM(handle_, text), PLC_TIMEOUT);
    int64_t elapsed = millisecondsSince(start);
    trace.finish();
    EXPECT_GE(elapsed, kAnswerDeadlineMs);
    EXPECT_LE(elapsed, kAnswerDeadlineMs + 100);
    EXPECT_EQ(text[0], 0);
    auto pairs = trace.pairs();
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0].request, "0103");
    EXPECT_EQ(pairs[0].answer, "01");
    EXPECT_EQ(pairs[0].result, PLC_TIMEOUT);
}

}  // namespace
}  // namespace siemens_test
