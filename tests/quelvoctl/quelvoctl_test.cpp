// quelvoctl as a person meets it: commands, the status table, watch, failures
// and bad arguments, against the simulator of each PLC kind.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "nlohmann/json.hpp"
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

TEST_P(Quelvoctl, AFailureNamesTheResultOnStandardErrorAndExitsWithOne) {
    sim_->faults().closeOnRequest = true;
    ToolRun both = runQuelvoctl(target() + " close-door");
    EXPECT_EQ(both.exitCode, 1);
    EXPECT_NE(both.output.find("PLC_DISCONNECTED (15): the peer closed the connection"), std::string::npos)
        << both.output;
    // The trace of the failed exchange goes to standard error too; standard output stays empty.
    EXPECT_NE(both.output.find(" plc send: "), std::string::npos) << both.output;
    ToolRun out = runQuelvoctlStdout(target() + " close-door");
    EXPECT_EQ(out.exitCode, 1);
    EXPECT_EQ(out.output, "");
}

// What a script reads: the result alone, and JSON that parses.
TEST_P(Quelvoctl, StandardOutputCarriesTheResultOnly) {
    if (siemens()) {
        static_cast<plcsim::SiemensProtocol&>(sim_->protocol()).setStatus(0x0004);
    } else {
        sim_->memory().setBit(40, true);
        sim_->memory().setReg(100, 4242);
        EXPECT_EQ(runQuelvoctlStdout(target() + " get-d 100").output, "D100 = 4242\n");
        nlohmann::json d = nlohmann::json::parse(runQuelvoctlStdout(target() + " get-d 100 --json").output);
        EXPECT_EQ(d, nlohmann::json::parse(R"({"register":100,"value":4242})"));
    }
    EXPECT_EQ(runQuelvoctlStdout(target() + " open-door").output, "");

    ToolRun status = runQuelvoctlStdout(target() + " status --json");
    ASSERT_EQ(status.exitCode, 0);
    nlohmann::json s = nlohmann::json::parse(status.output);
    ASSERT_EQ(s["flags"].size(), 16u) << status.output;
    for (int i = 0; i < 16; ++i) EXPECT_EQ(s["flags"]["status" + std::to_string(i)], i == 2 ? 1 : 0) << i;
    EXPECT_EQ(s["bitText"].get<std::string>().size(), siemens() ? 16u : 160u);

    std::string bit = siemens() ? "2" : "40";
    EXPECT_EQ(runQuelvoctlStdout("--json " + target() + " get-m " + bit).output, "{\"bit\":" + bit + ",\"value\":1}\n");
    EXPECT_EQ(runQuelvoctlStdout(target() + " get-m " + bit).output,
              (siemens() ? "bit 2" : "M40") + std::string(" = 1\n"));

    ToolRun watch = runQuelvoctlStdout(target() + " watch --json --interval 50 --count 3");
    ASSERT_EQ(watch.exitCode, 0);
    size_t newline = watch.output.find('\n');
    ASSERT_EQ(newline + 1, watch.output.size()) << "one line: nothing changed\n" << watch.output;
    nlohmann::json first = nlohmann::json::parse(watch.output);
    EXPECT_TRUE(first["time"].is_string());
    EXPECT_TRUE(first["epochMs"].is_number_integer());
    EXPECT_EQ(first["flags"], s["flags"]);
    EXPECT_EQ(first["changes"], nlohmann::json::array());
}

TEST_P(Quelvoctl, WatchJsonListsEachChange) {
    std::thread change([this] {
        size_t firstPoll = std::string(GetParam().name) == "fx" ? 2 : 1;
        sim_->waitForRequests(firstPoll, 20000);
        peer::sleepMs(50);
        if (siemens()) {
            static_cast<plcsim::SiemensProtocol&>(sim_->protocol()).setStatus(0x0009);
        } else {
            sim_->memory().setBit(44, true);
            sim_->memory().setBit(43, true);
        }
    });
    ToolRun run = runQuelvoctlStdout(target() + " watch --json --interval 100 --count 10");
    change.join();
    ASSERT_EQ(run.exitCode, 0);
    size_t cut = run.output.find('\n');
    ASSERT_NE(cut, std::string::npos) << run.output;
    nlohmann::json second = nlohmann::json::parse(run.output.substr(cut + 1));
    EXPECT_EQ(second["changes"], nlohmann::json::parse(R"([{"flag":"status0","from":0,"to":1},
                                                            {"flag":"status3","from":0,"to":1}])"))
        << run.output;
    EXPECT_EQ(second["flags"]["status3"], 1);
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
        // Natively a bad option; on Windows, where serve is not built, the command itself.
        "--type fx5u --address 127.0.0.1:1 serve --fast",
    };
    for (const char* arguments : cases) {
        ToolRun run = runQuelvoctl(arguments);
        EXPECT_EQ(run.exitCode, 2) << "[" << arguments << "] " << run.output;
        EXPECT_NE(run.output.find("usage: quelvoctl"), std::string::npos) << arguments;
    }
}

// Arguments the program can check are refused before anything is connected.
TEST(QuelvoctlArguments, OutOfRangeArgumentsExitWithTwoAndConnectNothing) {
    struct Case {
        const char* kind;
        const char* command;
        const char* message;
    };
    const Case cases[] = {
        {"fx5u", "set-m 256 1", "M bit 256 is out of range 0..255"},
        {"fx", "set-m -1 1", "M bit -1 is out of range 0..255"},
        {"fx5u", "set-m 15 2", "set-m needs BIT and 0 or 1"},
        {"fx5u", "get-m 160", "bit 160 is out of range 0..159 for fx5u"},
        {"siemens", "get-m 16", "bit 16 is out of range 0..15 for siemens"},
        {"fx5u", "get-d 65536", "D register 65536 is out of range 0..65535 for fx5u"},
        {"fx", "get-d 30720", "D register 30720 is out of range 0..30719 for fx"},
        {"siemens", "get-d 1", "a Siemens cell has no D registers"},
        {"fx5u", "set-d 1 65536", "D value 65536 is out of range 0..65535"},
        {"fx", "set-d 1 -1", "D value -1 is out of range 0..65535"},
        {"fx5u", "set-d -1 0", "D register -1 is out of range"},
        {"fx5u", "test-mode 2", "test-mode needs on or off (1 or 0)"},
        {"fx", "traffic-mode 7", "traffic-mode needs on or off (1 or 0)"},
        {"fx5u", "open-door --json", "--json is for status, get-m, get-d and watch"},
        {"fx5u", "watch --count 0", "watch: bad argument"},
    };
    for (const Case& c : cases) {
        std::unique_ptr<plcsim::Simulator> sim(
            new plcsim::Simulator(std::string(c.kind) == "fx5u" ? plcsim::makeFx5uProtocol()
                                  : std::string(c.kind) == "fx" ? plcsim::makeFxProtocol()
                                                                : plcsim::makeSiemensProtocol()));
        ASSERT_TRUE(sim->startTcp());
        ToolRun run = runQuelvoctl(std::string("--type ") + c.kind + " --address " + sim->address() + " " + c.command);
        EXPECT_EQ(run.exitCode, 2) << c.command << ": " << run.output;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << c.command << ": " << run.output;
        EXPECT_EQ(sim->connectionCount(), 0u) << c.command;
        sim->stop();
    }
}

TEST(QuelvoctlArguments, HelpForTheToolAndForEachCommand) {
    ToolRun all = runQuelvoctl("--help");
    EXPECT_EQ(all.exitCode, 0);
    for (const char* command :
         {"open-door", "a-forward", "test-mode on|off", "set-m BIT 0|1", "get-m BIT", "get-d", "set-d", "send HEX",
          "status [--json]", "watch", "serve", "{\"register\":N,\"value\":V}"}) {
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
