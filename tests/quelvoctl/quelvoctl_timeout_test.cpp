// quelvoctl against a silent PLC: the time-out's name, number and meaning.
#include <gtest/gtest.h>

#include <string>

#include "quelvoctl_runner.h"
#include "runtime/transport.h"
#include "tools/plcsim/protocol_fx5u.h"
#include "tools/plcsim/simulator.h"

namespace {

// Runs close-door against an FX5U simulator that listens but is set to stay silent, so the
// exchange fails rather than the opening. The expected text takes its milliseconds from
// kAnswerDeadlineMs and so follows that constant.
TEST(QuelvoctlTimeout, ASilentPlcIsReportedAsATimeOut) {
    plcsim::Simulator sim(plcsim::makeFx5uProtocol());
    ASSERT_TRUE(sim.startTcp());
    sim.faults().silent = true;
    ToolRun run = runQuelvoctl("--type fx5u --address " + sim.address() + " close-door");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(
        run.output.find("PLC_TIMEOUT (5): no complete answer within " + std::to_string(kAnswerDeadlineMs) + " ms"),
        std::string::npos)
        << run.output;
}

}  // namespace
