// plcsim's slow fault past the library's 3000 ms deadline: the host sees its
// time-out, and plcsim's log shows the answer it sent late.
#include <gtest/gtest.h>

#include <string>

#include "include/quelvo.h"
#include "plcsim_child.h"

namespace {

TEST(SlowBeyondTheDeadline, TheHostTimesOutAndTheLateAnswerIsLogged) {
    PlcsimChild sim;
    ASSERT_TRUE(sim.start({"fx5u", "--port", "0", "--no-cell", "--fault", "slow", "--slow-ms", "3500"}));
    std::string line;
    ASSERT_TRUE(sim.waitLine("serving 127.0.0.1:", 10000, &line)) << sim.output();
    std::string address = line.substr(line.find("127.0.0.1:"));
    address = address.substr(0, address.find(' '));
    PlcHandle h = 0;
    ASSERT_EQ(mitsubishiFX5UPlc_open(&h, address.c_str()), PLC_OK);
    size_t before = sim.lineCount();
    int32_t value = -1;
    EXPECT_EQ(mitsubishiFX5UPlc_getD(h, 100, &value), PLC_TIMEOUT);
    EXPECT_EQ(value, -1);
    // The request was logged; its answer follows, after the host gave up.
    EXPECT_TRUE(sim.waitLine("  <- ", 1000, nullptr, before)) << sim.output();
    EXPECT_TRUE(sim.waitLine("  -> ", 2000, nullptr, before)) << sim.output();
    EXPECT_EQ(mitsubishiFX5UPlc_close(h), PLC_OK);
}

}  // namespace
