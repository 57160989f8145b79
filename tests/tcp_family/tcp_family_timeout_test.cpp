// A silent PLC on each TCP-only family: the exchange waits out the answer
// deadline, is traced with an empty answer, and the link stays usable.
#include <gtest/gtest.h>

#include "runtime/transport.h"
#include "tcp_family_support.h"
#include "tests/support/platform_override.h"

namespace tcp_family {
namespace {

using TcpFamilyDeadline = TcpFamilyTest;

TEST_P(TcpFamilyDeadline, SilentPeerTimesOutWithTheRequestAndAnEmptyAnswerTraced) {
    family().prepareAnswer(*sim_);
    sim_->faults().silent = true;
    FamilyTrace trace(family());
    PlatformOverride override;
    ErrorCapture::install(override);
    int64_t start = nowMs();
    EXPECT_EQ(family().setM(handle_, 10), PLC_TIMEOUT);
    int64_t elapsed = millisecondsSince(start);
    trace.finish();
    EXPECT_EQ(ErrorCapture::text, "ERROR: recv failed, WSA code: 10060\n");
    EXPECT_GE(elapsed, kAnswerDeadlineMs);
    EXPECT_LE(elapsed, kAnswerDeadlineMs + kDeadlineSlackMs);
    EXPECT_TRUE(tracedOnce(trace, family().setMRequest(10), "", PLC_TIMEOUT));
    EXPECT_EQ(trace.stdoutLines().size(), 2u);
    // The link is still open and the late answer never comes: the next exchange works.
    sim_->faults().silent = false;
    family().expectPreparedAnswer(handle_);
}

INSTANTIATE_TEST_SUITE_P(Families, TcpFamilyDeadline, ::testing::ValuesIn(kTcpFamilies), familyName);

}  // namespace
}  // namespace tcp_family
