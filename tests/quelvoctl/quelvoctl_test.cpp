// quelvoctl as a person meets it: commands, the status table, watch, failures
// and bad arguments, against the simulator of each PLC kind.
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "quelvoctl_runner.h"
#include "tools/plcsim/protocol_fx.h"
#include "tools/plcsim/protocol_fx5u.h"
#include "tools/plcsim/protocol_siemens.h"
#include "tools/plcsim/simulator.h"

namespace {

struct Kind {
    const char* name;
    std::unique_ptr<plcsim::Protocol> (*make)();
};

const Kind kKinds[] = {
    {"fx5u", plcsim::makeFx5uProtocol},
    {"fx", plcsim::makeFxProtocol},
    {"siemens", plcsim::makeSiemensProtocol},
};

void PrintTo(const Kind& kind, std::ostream* out) { *out << kind.name; }

class Quelvoctl : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        sim_.reset(new plcsim::Simulator(GetParam().make()));
        ASSERT_TRUE(sim_->startTcp());
    }
    void TearDown() override { sim_->stop(); }
    std::string target() const { return std::string("--type ") + GetParam().name + " --address " + sim_->address(); }
    bool siemens() const { return std::string(GetParam().name) == "siemens"; }

    std::unique_ptr<plcsim::Simulator> sim_;
};

TEST_P(Quelvoctl, ACommandWritesItsBit) {
    ToolRun run = runQuelvoctl(target() + " open-door");
    EXPECT_EQ(run.exitCode, 0) << run.output;
    // Siemens writes only the bit; the Mitsubishi kinds write M15 on.
    EXPECT_TRUE(sim_->memory().bit(15)) << run.output;
}

TEST_P(Quelvoctl, StatusShowsTheFlagsAndTheBitText) {
    if (siemens()) {
        static_cast<plcsim::SiemensProtocol&>(sim_->protocol()).setStatus(0x0004);
    } else {
        sim_->memory().setBit(40, true);
    }
    ToolRun run = runQuelvoctl(target() + " status");
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find(siemens() ? "status2   bit 2   1" : "status2   M40     1"), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("status1   "), std::string::npos);
    std::string bits = siemens() ? "0010000000000000" : std::string(40, '0') + "1" + std::string(119, '0');
    EXPECT_NE(run.output.find("bitText   " + bits + "\n"), std::string::npos) << run.output;
}

TEST_P(Quelvoctl, WatchPrintsWhatChanged) {
    std::thread change([this] {
        // After the first status poll has been answered (the FX kind greets first),
        // however long the tool took to start.
        size_t firstPoll = std::string(GetParam().name) == "fx" ? 2 : 1;
        sim_->waitForRequests(firstPoll, 20000);
        peer::sleepMs(50);
        if (siemens()) {
            static_cast<plcsim::SiemensProtocol&>(sim_->protocol()).setStatus(0x0008);
        } else {
            sim_->memory().setBit(43, true);
        }
    });
    ToolRun run = runQuelvoctl(target() + " watch --interval 100 --count 10");
    change.join();
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("initial: status0=0"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("changed: status3 0->1"), std::string::npos) << run.output;
}

TEST_P(Quelvoctl, AFailureNamesTheResultAndExitsWithOne) {
    ToolRun run = runQuelvoctl(target() + " set-m 300 1");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.output.find("PLC_OUT_OF_RANGE (7): bit, register or value out of range"), std::string::npos)
        << run.output;
}

INSTANTIATE_TEST_SUITE_P(EveryKind, Quelvoctl, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });

TEST(QuelvoctlArguments, BadArgumentsPrintUsageAndExitWithTwo) {
    const char* cases[] = {
        "",
        "--type fx5u",
        "--type fx5u --address 127.0.0.1:1",
        "--type plc --address 127.0.0.1:1 open-door",
        "--address 127.0.0.1:1 open-door",
        "--type fx5u open-door",
        "--type fx5u --address 127.0.0.1:1 fly",
        "--type fx5u --address 127.0.0.1:1 open-door now",
        "--type fx5u --address 127.0.0.1:1 set-m 1",
        "--type fx5u --address 127.0.0.1:1 set-m x 1",
        "--type fx5u --address 127.0.0.1:1 set-m 99999999999 1",
        "--type fx5u --address 127.0.0.1:1 get-d",
        "--type fx5u --address 127.0.0.1:1 test-mode maybe",
        "--type fx5u --address 127.0.0.1:1 send",
        "--type fx5u --address 127.0.0.1:1 --verbose status",
        "--type fx5u --address 127.0.0.1:1 watch --interval",
    };
    for (const char* arguments : cases) {
        ToolRun run = runQuelvoctl(arguments);
        EXPECT_EQ(run.exitCode, 2) << "[" << arguments << "] " << run.output;
        EXPECT_NE(run.output.find("usage: quelvoctl"), std::string::npos) << arguments;
    }
}

TEST(QuelvoctlArguments, HelpForTheToolAndForEachCommand) {
    ToolRun all = runQuelvoctl("--help");
    EXPECT_EQ(all.exitCode, 0);
    for (const char* command : {"open-door", "a-forward", "test-mode on|off", "set-m BIT VALUE", "get-d", "set-d",
                                "send HEX", "status", "watch"}) {
        EXPECT_NE(all.output.find(command), std::string::npos) << command;
    }
    ToolRun one = runQuelvoctl("watch --help");
    EXPECT_EQ(one.exitCode, 0);
    EXPECT_NE(one.output.find("--interval MS"), std::string::npos) << one.output;
}

TEST(QuelvoctlArguments, AnUnreachablePlcIsAFailedOpen) {
    ToolRun run = runQuelvoctl("--type siemens --address 10.0 status");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.output.find("PLC_INVALID_ARGUMENT (2)"), std::string::npos) << run.output;
    run = runQuelvoctl("--type fx5u --address COM3:9600 status");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.output.find("PLC_NOT_SUPPORTED (3)"), std::string::npos) << run.output;
}

}  // namespace
