// The Siemens answer deadline for an answer that stops half way (the silent
// PLC is in tcp_family_timeout_test). Each case waits out the deadline.
#include <gtest/gtest.h>
#include <string.h>

#include "runtime/transport.h"
#include "siemens_support.h"

namespace siemens_test {
namespace {

using SiemensDeadline = SiemensFixture;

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
    EXPECT_LE(elapsed, kAnswerDeadlineMs + kDeadlineSlackMs);
    EXPECT_EQ(text[0], 0);
    EXPECT_TRUE(tracedOnce(trace, "0103", "01", PLC_TIMEOUT));
}

}  // namespace
}  // namespace siemens_test
