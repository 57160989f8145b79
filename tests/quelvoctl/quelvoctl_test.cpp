// quelvoctl as a person meets it: commands, the status table, watch, failures
// and bad arguments, against the simulator of each PLC kind.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "link_helpers.h"
#include "nlohmann/json.hpp"
#include "quelvo_vocabulary.h"
#include "quelvoctl_runner.h"
#include "test_paths.h"
#include "tools/plcsim/protocol_fx.h"
#include "tools/plcsim/protocol_fx5u.h"
#include "tools/plcsim/protocol_siemens.h"
#include "tools/plcsim/simulator.h"

namespace {

// Runs the command-line tool as a separate process and judges it by its exit code, its captured
// text and what the simulated PLC recorded. The parameterized fixture starts a new simulator for
// each test and kind, and target() turns it into the options that lead the tool there. Tests that
// need the PLC to change during a run do so from a second thread, because the run call returns
// only when the tool has exited; they join that thread before checking anything. The plain tests
// further down cover arguments, help and raw forms, and start a simulator themselves where they
// need one. Throughout, exit code 0 is success, 1 a failure met while working and 2 a refused
// command line.
struct Kind {
    // Used in three roles: the value given to --type, the text the tests compare to choose a
    // branch, and the suffix of the generated test name. It must therefore be a type the tool
    // accepts and hold only characters GoogleTest allows in a test name.
    const char* name;
    // A factory rather than a ready protocol, since a simulator takes ownership of the one it gets
    // and each test builds its own simulator.
    std::unique_ptr<plcsim::Protocol> (*make)();
};

// A kind added here runs through all the fixture's tests. Those treat whatever is not "siemens" as
// having M bits and D registers, and whatever is not "fx" as sending no greeting, so a new kind
// needs those branches looked at first.
const Kind kKinds[] = {
    {"fx5u", plcsim::makeFx5uProtocol},
    {"fx", plcsim::makeFxProtocol},
    {"siemens", plcsim::makeSiemensProtocol},
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the namespace of Kind. Without it a failing test would show the struct as raw bytes instead
// of a name such as fx5u.
void PrintTo(const Kind& kind, std::ostream* out) { *out << kind.name; }

// The simulator lives exactly as long as one test, so bits, registers and faults set in one test
// cannot leak into another. Within a test they do persist from one tool run to the next, and
// several tests rely on that.
class Quelvoctl : public ::testing::TestWithParam<Kind> {
protected:
    // sim_ is filled before the assertion, so TearDown, which GoogleTest also calls after a fatal
    // failure here, finds an object to stop. A failed start skips the test body.
    void SetUp() override {
        sim_.reset(new plcsim::Simulator(GetParam().make()));
        ASSERT_TRUE(sim_->startTcp());
    }
    void TearDown() override { sim_->stop(); }
    // Valid once SetUp has started the simulator, whose address it asks for. The text has no blank
    // at either end, so callers add their own: target() + " status" when the options lead,
    // "open-door " + target() when they follow.
    std::string target() const { return std::string("--type ") + GetParam().name + " --address " + sim_->address(); }
    // Compares the characters, not the pointers; == on two const char* would test addresses. The
    // casts to SiemensProtocol in the tests depend on this answer, because static_cast does no
    // check of its own.
    bool siemens() const { return std::string(GetParam().name) == "siemens"; }

    // The helper threads reach it through this while the tool is running. They are joined inside
    // the test body, before TearDown stops it.
    std::unique_ptr<plcsim::Simulator> sim_;
};

// The evidence is the simulator's memory, not the tool's word: exit code 0 alone would also come
// from a tool that sent nothing.
TEST_P(Quelvoctl, ACommandWritesItsBit) {
    ToolRun run = runQuelvoctl(target() + " open-door");
    EXPECT_EQ(run.exitCode, 0) << run.output;
    // Siemens writes only the bit; the Mitsubishi kinds write M15 on.
    EXPECT_TRUE(sim_->memory().bit(15)) << run.output;
}

TEST_P(Quelvoctl, StatusShowsTheFlagsAndTheBitText) {
    if (siemens()) {
        // 0x0004 is bit 2 alone, which makes status2 the one flag that is on. The Mitsubishi
        // branch gets the same picture from M40.
        static_cast<plcsim::SiemensProtocol&>(sim_->protocol()).setStatus(0x0004);
    } else {
        sim_->memory().setBit(40, true);
    }
    ToolRun run = runQuelvoctl(target() + " status");
    EXPECT_EQ(run.exitCode, 0) << run.output;
    // The blanks are part of the expectation, as they pin the table's columns: "bit 2" and "M40"
    // differ in length, and the value still starts at the same position.
    EXPECT_NE(run.output.find(siemens() ? "status2   bit 2   1" : "status2   M40     1"), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("status1   "), std::string::npos);
    // The text starts with the lowest bit, so its index is the bit number. Bit 2 of 16 gives two
    // zeros, a one and thirteen zeros; M40 of 160 gives 40 zeros, a one and 119 zeros, 40 + 1 +
    // 119 = 160.
    std::string bits = siemens() ? "0010000000000000" : std::string(40, '0') + "1" + std::string(119, '0');
    EXPECT_NE(run.output.find("bitText   " + bits + "\n"), std::string::npos) << run.output;
}

TEST_P(Quelvoctl, WatchPrintsWhatChanged) {
    // The change has to come from another thread because the run below blocks until watch has
    // finished its polls. Changing the bit before the run would put it into the initial line, and
    // no change would be reported.
    std::thread change([this] {
        // After the first status poll has been answered (the FX kind greets first),
        // however long the tool took to start.
        size_t firstPoll = std::string(GetParam().name) == "fx" ? 2 : 1;
        sim_->waitForRequests(firstPoll, 20000);
        // Half of the 100 ms interval, which puts the change between two polls instead of beside
        // the first one.
        peer::sleepMs(50);
        if (siemens()) {
            static_cast<plcsim::SiemensProtocol&>(sim_->protocol()).setStatus(0x0008);
        } else {
            // The flags do not follow the M numbers in order: status1 is M39 and status2 is M40,
            // but status3 is M43 and status0 is M44. On Siemens the flag number is the bit number,
            // hence 0x0008 above for status3.
            sim_->memory().setBit(43, true);
        }
    });
    // Ten polls at 100 ms last about a second, which leaves several polls after the change in
    // which to notice it. A count of 1 would end with the initial line.
    ToolRun run = runQuelvoctl(target() + " watch --interval 100 --count 10");
    // Join before the checks: destroying a std::thread that is still joinable ends the whole test
    // program, and the thread uses this fixture.
    change.join();
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("initial: status0 (cell ready)=0 status1 (door open)=0"), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("changed: status3 (test mode) 0->1\n"), std::string::npos) << run.output;
}

TEST_P(Quelvoctl, AFailureNamesTheResultOnStandardErrorAndExitsWithOne) {
    // Set before the tool starts, so no thread is needed: the connection is accepted, and the
    // first request closes it. The fault stays on for the second run below, which therefore fails
    // in the same way.
    sim_->faults().closeOnRequest = true;
    ToolRun both = runQuelvoctl(target() + " close-door");
    EXPECT_EQ(both.exitCode, 1);
    EXPECT_NE(both.output.find("PLC_DISCONNECTED (15): the peer closed the connection"), std::string::npos)
        << both.output;
    // The trace of the failed exchange goes to standard error too; standard output stays empty.
    EXPECT_NE(both.output.find(" plc send: "), std::string::npos) << both.output;
    // The first run captured both streams together and so cannot tell which one the message used.
    // Repeating it with standard error discarded shows that nothing of the failure was on standard
    // output.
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
        // A single register gives one JSON object; a range gives an array, as
        // GetDReadsARangeInTheChosenFormat expects. Comparing parsed values leaves key order and
        // spacing free, unlike the get-m check below, which compares the exact text.
        nlohmann::json d = nlohmann::json::parse(runQuelvoctlStdout(target() + " get-d 100 --json").output);
        EXPECT_EQ(d, nlohmann::json::parse(R"({"register":100,"value":4242})"));
    }
    EXPECT_EQ(runQuelvoctlStdout(target() + " open-door").output, "");

    ToolRun status = runQuelvoctlStdout(target() + " status --json");
    // Fatal, because parsing the empty output of a failed run would throw and hide the exit code
    // that explains it.
    ASSERT_EQ(status.exitCode, 0);
    nlohmann::json s = nlohmann::json::parse(status.output);
    // Both families show 16 flags, although the bit text behind them is 16 characters long on
    // Siemens and 160 on the Mitsubishi kinds.
    ASSERT_EQ(s["flags"].size(), 16u) << status.output;
    for (int i = 0; i < 16; ++i) EXPECT_EQ(s["flags"]["status" + std::to_string(i)], i == 2 ? 1 : 0) << i;
    EXPECT_EQ(s["bitText"].get<std::string>().size(), siemens() ? 16u : 160u);

    std::string bit = siemens() ? "2" : "40";
    EXPECT_EQ(runQuelvoctlStdout("--json " + target() + " get-m " + bit).output, "{\"bit\":" + bit + ",\"value\":1}\n");
    // The parentheses matter: + binds tighter than ?:, so without them " = 1\n" would be joined to
    // "M40" alone and the Siemens text would lose it.
    EXPECT_EQ(runQuelvoctlStdout(target() + " get-m " + bit).output,
              (siemens() ? "bit 2" : "M40") + std::string(" = 1\n"));

    ToolRun watch = runQuelvoctlStdout(target() + " watch --json --interval 50 --count 3");
    ASSERT_EQ(watch.exitCode, 0);
    size_t newline = watch.output.find('\n');
    // The first newline must also be the last character, so three polls without a change gave one
    // line. That line is the initial state: its changes array is empty, and its flags and labels
    // match what status printed.
    ASSERT_EQ(newline + 1, watch.output.size()) << "one line: nothing changed\n" << watch.output;
    nlohmann::json first = nlohmann::json::parse(watch.output);
    EXPECT_TRUE(first["time"].is_string());
    EXPECT_TRUE(first["epochMs"].is_number_integer());
    EXPECT_EQ(first["flags"], s["flags"]);
    EXPECT_EQ(first["changes"], nlohmann::json::array());
    EXPECT_EQ(first["labels"], s["labels"]);
}

// Both flags change between two polls, and the test expects them together in one line, in flag
// order. M44 is set before M43, yet status0 is listed before status3, so the order does not come
// from the order of writing.
TEST_P(Quelvoctl, WatchJsonListsEachChange) {
    std::thread change([this] {
        // On the FX kind the greeting is request 1 and the first poll request 2; on the others the
        // first poll is request 1. Waiting for one request on FX would let the change slip in
        // before the initial state is read.
        size_t firstPoll = std::string(GetParam().name) == "fx" ? 2 : 1;
        sim_->waitForRequests(firstPoll, 20000);
        peer::sleepMs(50);
        if (siemens()) {
            // 0x0009 is 8 + 1, bits 3 and 0, so Siemens turns on status3 and status0 in one step
            // where the M bits take two.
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
    // Parses everything after the first line as a single document. A third line would make the
    // parse throw, so this also checks that polls which found nothing new printed nothing.
    nlohmann::json second = nlohmann::json::parse(run.output.substr(cut + 1));
    EXPECT_EQ(second["changes"], nlohmann::json::parse(R"([{"flag":"status0","label":"cell ready","from":0,"to":1},
                                                            {"flag":"status3","label":"test mode","from":0,"to":1}])"))
        << run.output;
    EXPECT_EQ(second["flags"]["status3"], 1);
}

TEST_P(Quelvoctl, OptionsMayFollowTheCommand) {
    ToolRun run = runQuelvoctl("open-door " + target());
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_TRUE(sim_->memory().bit(15)) << run.output;
    // Mixes the order on purpose: the command first, then --address, --json and --type, so an
    // option without a value stands between two that take one.
    ToolRun status = runQuelvoctlStdout("status --address " + sim_->address() + " --json --type " + GetParam().name);
    ASSERT_EQ(status.exitCode, 0);
    EXPECT_EQ(nlohmann::json::parse(status.output)["flags"].size(), 16u) << status.output;
}

// The labels beside the flags: the cell's own, the same as plcsim's file, or the user's.
TEST_P(Quelvoctl, StatusAndWatchCarryTheFlagsLabels) {
    // The labels are compared with the file itself, not with a copy in the test, so a label
    // changed in one place and not in the other fails here. A file that cannot be read makes the
    // parse throw.
    std::ifstream file(QUELVO_CELL_LABELS);
    nlohmann::json cellLabels = nlohmann::json::parse(file);
    ToolRun status = runQuelvoctlStdout(target() + " status --json");
    ASSERT_EQ(status.exitCode, 0);
    EXPECT_EQ(nlohmann::json::parse(status.output)["labels"], cellLabels) << status.output;
    ToolRun table = runQuelvoctlStdout(target() + " status");
    EXPECT_NE(table.output.find("flag      source  value  label\n"), std::string::npos) << table.output;
    // "bit 1 " and "M39   " are both six characters wide, which lets the rest of the row be the
    // same text for all kinds.
    EXPECT_NE(table.output.find(std::string("status1   ") + (siemens() ? "bit 1 " : "M39   ") + "  0      door open\n"),
              std::string::npos)
        << table.output;

    // Named for this process: other runs of the suite share the temporary folder.
    std::string own =
        testing::TempDir() + "quelvoctl_labels_" + std::to_string(processId()) + "_" + GetParam().name + ".json";
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the tool opens it. A named stream might still hold the text in its buffer.
    std::ofstream(own) << R"({"status1": "hatch open", "status3": "dry run"})";
    ToolRun relabelled = runQuelvoctlStdout("--labels " + own + " " + target() + " status --json");
    nlohmann::json labels = nlohmann::json::parse(relabelled.output)["labels"];
    EXPECT_EQ(labels["status1"], "hatch open");
    EXPECT_EQ(labels["status3"], "dry run");
    EXPECT_EQ(labels["status2"], "door closed") << "a flag the file leaves out keeps the cell's name";
    // Here --labels follows the command, while the run above has it in front; both places must
    // work. The label is the last column, so the newline comes right after it.
    EXPECT_NE(runQuelvoctlStdout(target() + " status --labels " + own).output.find("0      hatch open\n"),
              std::string::npos);
    ToolRun watch = runQuelvoctlStdout(target() + " watch --count 1 --labels " + own);
    EXPECT_NE(watch.output.find(" status1 (hatch open)=0 "), std::string::npos) << watch.output;
    std::remove(own.c_str());
}

TEST_P(Quelvoctl, GetMReadsARange) {
    if (siemens()) {
        // 0x0005 is 4 + 1, bits 2 and 0, which reads 1, 0, 1, 0 over bits 0 to 3. M39 and M41 give
        // the Mitsubishi kinds the same pattern, so both ends of FIRST..LAST are seen to be
        // included.
        static_cast<plcsim::SiemensProtocol&>(sim_->protocol()).setStatus(0x0005);
        EXPECT_EQ(runQuelvoctlStdout(target() + " get-m 0..3").output, "bit 0 = 1\nbit 1 = 0\nbit 2 = 1\nbit 3 = 0\n");
    } else {
        sim_->memory().setBit(39, true);
        sim_->memory().setBit(41, true);
        EXPECT_EQ(runQuelvoctlStdout(target() + " get-m 39..42").output, "M39 = 1\nM40 = 0\nM41 = 1\nM42 = 0\n");
    }
    std::string range = siemens() ? "0..2" : "39..41";
    int first = siemens() ? 0 : 39;
    ToolRun json = runQuelvoctlStdout(target() + " get-m " + range + " --json");
    ASSERT_EQ(json.exitCode, 0);
    nlohmann::json expected = nlohmann::json::array();
    // Three bits, of which only the middle one is off: for 39..41 that is M39 = 1, M40 = 0 and M41
    // = 1. The inner braces become an object with the keys bit and value.
    for (int n = first; n <= first + 2; ++n) expected.push_back({{"bit", n}, {"value", n == first + 1 ? 0 : 1}});
    EXPECT_EQ(nlohmann::json::parse(json.output), expected) << json.output;
    // A range whose ends are equal is valid and prints one line, just as a plain number would.
    EXPECT_EQ(runQuelvoctlStdout(target() + " get-m " + std::to_string(first) + ".." + std::to_string(first)).output,
              (siemens() ? "bit " : "M") + std::to_string(first) + " = 1\n");
}

TEST_P(Quelvoctl, GetDReadsARangeInTheChosenFormat) {
    if (siemens()) return;  // no D registers: refused before connecting, see OutOfRangeArguments
    // The values cover an ordinary number, zero and the largest 16-bit value. 4242 is 0x1092, and
    // zero must print as 0x0000, so hexadecimal is padded to four digits and binary to sixteen.
    sim_->memory().setReg(100, 4242);
    sim_->memory().setReg(101, 0);
    sim_->memory().setReg(102, 65535);
    EXPECT_EQ(runQuelvoctlStdout(target() + " get-d 100..102").output, "D100 = 4242\nD101 = 0\nD102 = 65535\n");
    EXPECT_EQ(runQuelvoctlStdout(target() + " get-d 100..102 --format hex").output,
              "D100 = 0x1092\nD101 = 0x0000\nD102 = 0xFFFF\n");
    EXPECT_EQ(runQuelvoctlStdout("--format bin " + target() + " get-d 100").output, "D100 = 0b0001000010010010\n");
    EXPECT_EQ(runQuelvoctlStdout(target() + " get-d 100 --format dec").output, "D100 = 4242\n");
    nlohmann::json json = nlohmann::json::parse(runQuelvoctlStdout(target() + " get-d 101..102 --json").output);
    EXPECT_EQ(json, nlohmann::json::parse(R"([{"register":101,"value":0},{"register":102,"value":65535}])"));
}

// Off cannot reach a Siemens program: the request goes out as for on, and the user is told.
TEST_P(Quelvoctl, AValueThatCannotReachThePlcIsNoted) {
    const char* note = "note: a Siemens cell takes no value";
    for (const char* command :
         {"traffic-mode off", "barcode-mode 0", "weigh-mode off", "non-closed-mode off", "set-m 7 0"}) {
        // Captures both streams to find the note wherever it went; the later run with standard
        // output alone then shows that it was not there. On the other kinds the same command must
        // succeed without a note.
        ToolRun run = runQuelvoctl(target() + " " + command);
        EXPECT_EQ(run.exitCode, 0) << command << ": " << run.output;
        EXPECT_EQ(run.output.find(note) != std::string::npos, siemens()) << command << ": " << run.output;
        if (siemens()) {
            EXPECT_NE(run.output.find(std::string(command) + " sends the same request as with on"), std::string::npos)
                << run.output;
        }
        EXPECT_EQ(runQuelvoctlStdout(target() + " " + command).output, "") << "the note is not a result";
    }
    // Values that need no note on any kind. test-mode off is among them, so unlike the modes above
    // it has an off that a Siemens cell is not warned about.
    for (const char* command : {"traffic-mode on", "test-mode off", "set-m 7 1"}) {
        ToolRun run = runQuelvoctl(target() + " " + command);
        EXPECT_EQ(run.exitCode, 0) << command << ": " << run.output;
        EXPECT_EQ(run.output.find(note), std::string::npos) << command << ": " << run.output;
    }
}

// After the first poll every request closes the connection: watch says so and ends.
TEST_P(Quelvoctl, WatchEndsOnADisconnectedLink) {
    // The first poll must succeed, or the run would fail while opening or reading the initial
    // state and never reach the message about watch ending.
    std::thread cut([this] {
        size_t firstPoll = std::string(GetParam().name) == "fx" ? 2 : 1;
        sim_->waitForRequests(firstPoll, 20000);
        sim_->faults().closeOnRequest = true;
    });
    // 200 polls at 50 ms would take about ten seconds and end with exit code 0. The 1 expected
    // below shows that watch stopped at the lost link instead of polling on.
    ToolRun run = runQuelvoctl(target() + " watch --interval 50 --count 200");
    cut.join();
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_NE(run.output.find("PLC_DISCONNECTED (15)"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("is disconnected (PLC_DISCONNECTED); watch ends (--reopen would open it again)"),
              std::string::npos)
        << run.output;
    // The simulator's count also catches a second connection that the tool did not mention in its
    // output.
    EXPECT_EQ(sim_->connectionCount(), 1u) << "no reopening without --reopen";
}

// Until the simulator's own record shows it (bounded; the simulator has no wait for it).
const int kRecordWaitMs = 20000;

TEST_P(Quelvoctl, WatchReopensALostLinkWhenAsked) {
    std::thread cut([this] {
        size_t firstPoll = std::string(GetParam().name) == "fx" ? 2 : 1;
        // If the first poll never comes, the thread leaves without setting the fault. The run then
        // has no lost link to report, and the checks below fail with its output shown.
        if (!sim_->waitForRequests(firstPoll, 20000)) return;
        sim_->faults().closeOnRequest = true;
        // The PLC has closed the connection on a request; then it is back.
        waitFor([this] { return sim_->openConnectionCount() == 0; }, kRecordWaitMs);
        // Cleared only once no connection is open. Clearing it sooner could let the next poll be
        // answered on the old link, and there would be nothing to reopen.
        sim_->faults().closeOnRequest = false;
    });
    // 40 polls at 50 ms are about two seconds of polling, which leaves polls to be answered after
    // the link is back. Exit code 0 means that the loss counted as survived.
    ToolRun run = runQuelvoctl(target() + " watch --reopen --interval 50 --count 40");
    cut.join();
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(
        run.output.find("the link to " + sim_->address() + " is lost (PLC_DISCONNECTED); reopening now (attempt 1)"),
        std::string::npos)
        << run.output;
    // The first attempt comes at once, and may still find the PLC closing connections.
    EXPECT_NE(run.output.find("reopened " + sim_->address() + " (attempt "), std::string::npos) << run.output;
    // At least two, not exactly two: an attempt made while the fault is still on is counted as a
    // connection as well.
    EXPECT_GE(sim_->connectionCount(), 2u);
}

// Keeps the fault on through the immediate first attempt, which must then fail, so the delay
// before the second can be seen. The test before this one allows that first attempt to succeed.
TEST_P(Quelvoctl, WatchReopeningBacksOffUntilThePlcIsBack) {
    std::thread cut([this] {
        size_t firstPoll = std::string(GetParam().name) == "fx" ? 2 : 1;
        if (!sim_->waitForRequests(firstPoll, 20000)) return;
        // Both halves of the condition below are needed. No open connection is already true
        // between the first loss and the first attempt, and a count of two is already true while
        // the second link is still up.
        sim_->faults().closeOnRequest = true;
        // Two lost connections (the first link's, then the reopened link's on its
        // first request, or on the FX greeting) before the PLC answers again.
        waitFor([this] { return sim_->connectionCount() >= 2 && sim_->openConnectionCount() == 0; }, kRecordWaitMs);
        sim_->faults().closeOnRequest = false;
    });
    ToolRun run = runQuelvoctl(target() + " watch --reopen --interval 50 --count 40");
    cut.join();
    EXPECT_EQ(run.exitCode, 0) << run.output;
    // At once first; a link lost again (on its open, or on a poll) before a
    // poll succeeded waits 500 ms.
    EXPECT_NE(run.output.find("reopening now (attempt 1)"), std::string::npos) << run.output;
    // Two wordings are accepted because the second link can break at two points: after it opened,
    // on a poll, which announces attempt 2, or during the open, as with the FX greeting, which
    // reports attempt 1 as failed. Both must name the same 0.5 s.
    bool waited = run.output.find("reopening in 0.5 s (attempt 2)") != std::string::npos ||
                  run.output.find(
                      "failed (attempt 1): PLC_DISCONNECTED (15): the peer closed the connection, or the "
                      "device or network is gone; next try in 0.5 s") != std::string::npos;
    EXPECT_TRUE(waited) << run.output;
}

// wait ends once the flag, named by its label, has the value; it gives up
// with exit code 1 after its time-out, and exit code 2 for a flag it does not know.
TEST_P(Quelvoctl, WaitEndsWhenTheFlagHasItsValue) {
    // The flag must still be 0 when the wait begins, otherwise the command could end on its first
    // poll without having waited. Three polls go by first, which is four requests on FX with its
    // greeting.
    std::thread close([this] {
        // A few polls of the wait first.
        sim_->waitForRequests(std::string(GetParam().name) == "fx" ? 4 : 3, 20000);
        if (siemens()) {
            static_cast<plcsim::SiemensProtocol&>(sim_->protocol()).setStatus(0x0004);
        } else {
            sim_->memory().setBit(40, true);
        }
    });
    // A label with a blank is one argument, as a shell passes "Door Closed"=1.
    std::vector<std::string> arguments = testproc::words(target());
    // Added as whole elements, since runQuelvoctl would split "Door Closed=1" at its blank into
    // two arguments. The label is "door closed", so this checks that capitals do not matter, and
    // door-closed further down that a dash may replace the blank.
    arguments.insert(arguments.end(), {"wait", "Door Closed=1", "--timeout", "20000"});
    ToolRun run = runQuelvoctlWith(arguments, "");
    close.join();
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("status2 (door closed) = 1"), std::string::npos) << run.output;
    // Depends on the run before: the simulator still has status2 at 1, so waiting for 0 must run
    // into the 300 ms limit. The unknown flag after it gives 2, not 1, as no amount of waiting
    // could help.
    run = runQuelvoctl(target() + " wait door-closed=0 --timeout 300");
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_NE(run.output.find("status2 (door closed) is still 1 after 300 ms"), std::string::npos) << run.output;
    run = runQuelvoctl(target() + " wait door-ajar=1");
    EXPECT_EQ(run.exitCode, 2) << run.output;
    EXPECT_NE(run.output.find("no flag is named 'door-ajar'"), std::string::npos) << run.output;
}

// Gives each fixture test three instances with the kind at the end of its name, such as
// EveryKind/Quelvoctl.GetMReadsARange/fx5u, so one kind can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(EveryKind, Quelvoctl, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });

// A mistake costs one line that says what is wrong, on standard error.
TEST(QuelvoctlArguments, BadArgumentsPrintOneLineAndExitWithTwo) {
    // arguments is split at blanks, so an entry here cannot hold an argument that contains one.
    // message is a part of the expected line, not the whole of it.
    struct Case {
        const char* arguments;
        const char* message;
    };
    // Where an entry has several mistakes, it fixes which one is reported: "open_door --type fx5u"
    // also lacks its address, yet the unknown command is named, and "--help a-forwrad" is an
    // error, not a help page. A number too big for 32 bits, 99999999999, gets the same message as
    // one that is no number.
    const Case cases[] = {
        {"", "no command given"},
        {"--type fx5u", "no command given"},
        {"--type fx5u --address 127.0.0.1:1", "no command given"},
        {"--type plc --address 127.0.0.1:1 open-door", "unknown type 'plc'"},
        {"--address 127.0.0.1:1 open-door", "--type is missing"},
        {"--type fx5u open-door", "--address is missing"},
        {"--type fx5u --address 127.0.0.1:1 fly", "unknown command 'fly'; try"},
        {"--type fx5u --address 127.0.0.1:1 open-dor", "unknown command 'open-dor' (did you mean 'open-door'?)"},
        {"--type fx5u --address 127.0.0.1:1 stauts", "unknown command 'stauts' (did you mean 'status'?)"},
        {"--type fx5u --address 127.0.0.1:1 getm 39", "unknown command 'getm' (did you mean 'get-m'?)"},
        {"open_door --type fx5u", "unknown command 'open_door' (did you mean 'open-door'?)"},
        {"--help a-forwrad", "unknown command 'a-forwrad' (did you mean 'a-forward'?)"},
        {"--json=1 status", "--json takes no value"},
        {"--type= --address 127.0.0.1:1 status", "--type needs a value"},
        {"--address 127.0.0.1:1 status -t", "-t needs a value"},
        {"-t fx5u -a 127.0.0.1:1 set-d 100 0x", "set-d needs REGISTER VALUE, the register decimal and the value"},
        {"-t fx5u -a 127.0.0.1:1 set-d 0x64 1", "or 0x hexadecimal: 'set-d 100 4242' or 'set-d 100 0x1092'"},
        {"--type fx5u --address 127.0.0.1:1 open-door now", "open-door takes no arguments, not 'now'"},
        {"--type fx5u --address 127.0.0.1:1 open-door --now", "open-door: unknown option '--now'"},
        {"--type fx5u --address 127.0.0.1:1 set-m 1", "set-m needs BIT and 0 or 1"},
        {"--type fx5u --address 127.0.0.1:1 set-m x 1", "set-m needs BIT and 0 or 1"},
        {"--type fx5u --address 127.0.0.1:1 set-m 99999999999 1", "set-m needs BIT and 0 or 1"},
        {"--type fx5u --address 127.0.0.1:1 get-d", "get-d needs a register number or a range FIRST..LAST"},
        {"--type fx5u --address 127.0.0.1:1 get-d abc", "get-d: 'abc' is not a register number nor a range"},
        {"--type fx5u --address 127.0.0.1:1 get-m 44 45", "write 'get-m 44..45', not 'get-m 44 45'"},
        {"--type fx5u --address 127.0.0.1:1 get-m 45..44", "the range 45..44 runs backwards"},
        {"--type fx5u --address 127.0.0.1:1 test-mode maybe", "test-mode needs on or off (1 or 0)"},
        {"--type fx5u --address 127.0.0.1:1 send", "send: send needs hexadecimal text"},
        {"--type fx5u --address 127.0.0.1:1 send zz", "send: 'zz' is not hexadecimal text"},
        {"--type fx5u --address 127.0.0.1:1 send 02 0", "has an odd number of hex digits"},
        {"--type fx5u --address 127.0.0.1:1 --loud status", "unknown option '--loud'"},
        {"--type fx5u --address 127.0.0.1:1 watch --interval", "watch: --interval needs 10..3600000 ms"},
        {"--type fx5u --address 127.0.0.1:1 watch --interval 5", "watch: --interval needs 10..3600000 ms, not '5'"},
        {"--type fx5u --address 127.0.0.1:1 watch --count 0", "watch: --count needs 1..1000000000 polls, not '0'"},
        {"--type fx5u --address 127.0.0.1:1 watch --fast", "watch: unknown option '--fast'"},
        {"--type fx5u --address 127.0.0.1:1 get-d 1 --format oct", "--format needs dec, hex or bin, not 'oct'"},
        {"--type fx5u --address 127.0.0.1:1 status --format hex", "--format is for get-d"},
        {"--type fx5u --address 127.0.0.1:1 open-door --labels x.json",
         "--labels is for status, wait, watch and serve"},
        {"--type fx5u --address 127.0.0.1:1 wait", "wait needs FLAG=0 or FLAG=1"},
        {"--type fx5u --address 127.0.0.1:1 wait status1=2", "wait needs FLAG=0 or FLAG=1"},
        {"--type fx5u --address 127.0.0.1:1 wait status1=1 --timeout 0", "wait: --timeout needs 1..3600000 ms"},
        {"--type fx5u --address 127.0.0.1:1 status --labels /nonexistent/labels.json",
         "cannot read the labels file /nonexistent/labels.json"},
        {"--type fx5u --address 127.0.0.1:1 status --type", "--type needs a value"},
        {"--type fx5u --address plc_local:502 status", "'plc_local' is neither a host name nor a dotted IPv4 address"},
        {"--type siemens --address cell-:2000 status", "'cell-' is neither a host name nor a dotted IPv4 address"},
        {"--type siemens --address localhost status", "the address 'localhost' lacks its port"},
        {"--type fx --address /dev/ttyUSB0 status", "the serial address '/dev/ttyUSB0' lacks its baud rate"},
        {"--type fx --address COM3 status", "the serial address 'COM3' lacks its baud rate"},
        {"--type siemens --address 10.0 status", "the address '10.0' lacks its port"},
        {"--type siemens --address 10.0:2000 status", "'10.0' is not a dotted IPv4 address"},
        {"--type fx5u --address 10.0.0.256:502 status", "'10.0.0.256' is not a dotted IPv4 address"},
        {"--type fx5u --address 127.0.0.1:1 serve --fast", "serve: bad argument '--fast'"},
    };
    for (const Case& c : cases) {
        ToolRun run = runQuelvoctl(c.arguments);
        // The 2 is what separates a refusal from a failed attempt: a well-formed address that
        // cannot be opened exits with 1, as AnUnreachablePlcIsAFailedOpen shows.
        EXPECT_EQ(run.exitCode, 2) << "[" << c.arguments << "] " << run.output;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << "[" << c.arguments << "] " << run.output;
        const std::string tail = "; try 'quelvoctl --help'\n";
        // The first newline has to be the last character, so the message is exactly one line,
        // ended properly.
        EXPECT_EQ(run.output.find('\n'), run.output.size() - 1) << "one line: [" << c.arguments << "] " << run.output;
        // The length is tested first because size() - tail.size() is unsigned: on a shorter output
        // it would wrap to a huge position and compare would throw.
        EXPECT_TRUE(run.output.size() > tail.size() &&
                    run.output.compare(run.output.size() - tail.size(), tail.size(), tail) == 0)
            << "[" << c.arguments << "] " << run.output;
        // rfind with position 0 can match at the start and nowhere else, which makes this a test
        // for the prefix.
        EXPECT_EQ(run.output.rfind("quelvoctl: ", 0), 0u) << run.output;
        EXPECT_EQ(runQuelvoctlStdout(c.arguments).output, "") << "standard output: [" << c.arguments << "]";
    }
}

// Arguments the program can check are refused before anything is connected.
TEST(QuelvoctlArguments, OutOfRangeArgumentsExitWithTwoAndConnectNothing) {
    struct Case {
        const char* kind;
        const char* command;
        const char* message;
    };
    // Most numbers are the first one past a limit: 256 for 0..255, 160 for 0..159, 16 for 0..15,
    // 30720 for 0..30719. On fx5u set-m reaches further than get-m, 255 against 159. A range is
    // refused for its last number too, as in 150..160, and 0x10000 is reported in decimal as
    // 65536.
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
        {"fx5u", "set-d 1 0x10000", "D value 65536 is out of range 0..65535"},
        {"fx", "set-d 1 -1", "D value -1 is out of range 0..65535"},
        {"fx5u", "set-d -1 0", "D register -1 is out of range"},
        {"fx5u", "test-mode 2", "test-mode needs on or off (1 or 0)"},
        {"fx", "traffic-mode 7", "traffic-mode needs on or off (1 or 0)"},
        {"fx5u", "open-door --json", "--json is for status, get-m, get-d and watch"},
        {"fx5u", "watch --count 0", "watch: --count needs 1..1000000000 polls"},
        {"fx5u", "send zz", "send: 'zz' is not hexadecimal text"},
        {"fx5u", "get-m 44 45", "write 'get-m 44..45'"},
        {"fx5u", "get-m 150..160", "bit 160 is out of range 0..159 for fx5u"},
        {"siemens", "get-m 0..16", "bit 16 is out of range 0..15 for siemens"},
        {"fx", "get-d 30719..30720", "D register 30720 is out of range 0..30719 for fx"},
        {"fx5u", "get-d abc", "get-d: 'abc' is not a register number"},
    };
    for (const Case& c : cases) {
        // A real simulator at a reachable address, new for each case, so that a tool which did
        // connect would succeed in doing so and be counted. With an address nobody listens on, a
        // connection count of 0 would prove nothing.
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
    // These are fragments, so the wording around them may change freely. The one with a newline
    // inside also fixes where that line breaks, and wrapping the paragraph anew needs a change
    // here.
    for (const char* command : {"open-door",
                                "a-forward",
                                "test-mode on|off",
                                "set-m BIT 0|1",
                                "get-m BIT|FIRST..LAST",
                                "get-d REGISTER|FIRST..LAST [--format dec|hex|bin]",
                                "set-d",
                                "send HEX",
                                "status [--labels FILE] [--json]",
                                "watch",
                                "serve",
                                "{\"register\":N,\"value\":V}",
                                "quelvoctl --version",
                                "localhost:5020",
                                "resolves a name to its IPv4 address",
                                "-t TYPE -a ADDRESS",
                                "(--type=fx5u)",
                                "hexadecimal 0x0..0xFFFF",
                                "off send\nthe same request as with on",
                                "--labels FILE"}) {
        EXPECT_NE(all.output.find(command), std::string::npos) << command;
    }
    // Help asked for after a command needs neither --type nor --address and succeeds with exit
    // code 0.
    ToolRun one = runQuelvoctl("watch --help");
    EXPECT_EQ(one.exitCode, 0);
    EXPECT_NE(one.output.find("--interval MS"), std::string::npos) << one.output;
    EXPECT_NE(one.output.find("--reopen"), std::string::npos) << one.output;
    ToolRun mode = runQuelvoctl("traffic-mode --help");
    EXPECT_NE(mode.output.find("Siemens: off sends the same request as on"), std::string::npos) << mode.output;
}

// Each command --help lists has its own help, with the same words as the list.
TEST(QuelvoctlArguments, EveryListedCommandHasItsOwnHelp) {
    ToolRun all = runQuelvoctlStdout("--help");
    ASSERT_EQ(all.exitCode, 0);
    // The heading with both its newlines is 11 characters, the 11 used below to step past it. The
    // list runs from there to the first blank line, so a blank line between two commands would cut
    // it short.
    size_t at = all.output.find("\ncommands:\n");
    ASSERT_NE(at, std::string::npos) << all.output;
    std::string list = all.output.substr(at + 11, all.output.find("\n\n", at + 11) - at - 11);
    std::istringstream in(list);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::set<std::string> listed;
    for (size_t i = 0; i < lines.size(); ++i) {
        // "  HEAD<padded to 32> help", or a longer head alone with the help on the next line.
        std::string name = lines[i].substr(2, lines[i].find(' ', 2) - 2);
        EXPECT_TRUE(listed.insert(name).second) << name << " is listed twice";
        // A command line has two blanks and then its name, so three blanks mark the help text of
        // the line above. In that case ++i takes the line as well, or the loop would read it as
        // another command.
        bool twoLines = i + 1 < lines.size() && lines[i + 1].compare(0, 3, "   ") == 0;
        std::string help = twoLines ? lines[++i] : lines[i];
        // The help starts at column 35: two blanks, the head padded to 32 and one more blank. A
        // line no longer than that yields an empty text and fails below; substr on a line shorter
        // than 35 would throw.
        help = help.size() > 35 ? help.substr(35) : "";
        EXPECT_FALSE(help.empty()) << name;
        ToolRun one = runQuelvoctlStdout(name + " --help");
        EXPECT_EQ(one.exitCode, 0) << name;
        EXPECT_EQ(one.output.rfind("quelvoctl --type T --address A " + name, 0), 0u) << name << ": " << one.output;
        EXPECT_NE(one.output.find("\n  " + help + "\n"), std::string::npos) << name << ": " << one.output;
    }
    // Every named command and mode of the cell, and the tool's own commands.
    std::set<std::string> expected = {"set-m", "get-m", "get-d", "set-d",  "send", "status",
                                      "wait",  "watch", "serve", "bridge", "fleet"};
// Turns the project's own command lists into insert statements, so a command added to the
// vocabulary is expected in the help without a change here. The test mode entry carries one more
// argument, hence the second macro. Commands that belong to the tool itself are in the set above
// and have to be added by hand.
#define QUELVOCTL_TEST_LISTED(suffix, bit, name, help) expected.insert(name);
#define QUELVOCTL_TEST_LISTED_MODE(suffix, bit, name, help, bitHelp) expected.insert(name);
    QUELVO_CELL_COMMANDS(QUELVOCTL_TEST_LISTED)
    QUELVO_CELL_MODES(QUELVOCTL_TEST_LISTED)
    QUELVO_CELL_TEST_MODE(QUELVOCTL_TEST_LISTED_MODE)
#undef QUELVOCTL_TEST_LISTED
#undef QUELVOCTL_TEST_LISTED_MODE
    EXPECT_EQ(listed, expected) << list;
}

// The forms a new user types: GNU-style values, the short options, a host
// name, hexadecimal values, and what a raw frame gives.
TEST(QuelvoctlForms, EachFormReachesThePlc) {
    // One simulator serves all the cases, and they run in table order. The later get-d 100..101
    // reads what two set-d cases wrote before it, so those must stay ahead of it.
    plcsim::Simulator sim(plcsim::makeFx5uProtocol());
    ASSERT_TRUE(sim.startTcp());
    const std::string address = sim.address();
    const std::string port = std::to_string(sim.port());
    // An empty output is found in any text and so checks nothing, and a null done skips the look
    // into memory. A case should use at least one of the two.
    struct Case {
        std::string arguments;
        int exitCode;
        std::string output;                            // in standard output and standard error
        std::function<bool(plcsim::PlcMemory&)> done;  // what the PLC holds afterwards
    };
    // Number forms are checked by their effect: 0x10 stores 16, 0XFFFF stores 65535, and 010
    // stores 10, so a leading zero does not mean octal. A short option may touch its value, as in
    // -tfx5u. The get-m case stops before the value of M15, so either one passes. Raw frames may
    // be typed with or without blanks, and the reply repeats them as typed.
    const Case cases[] = {
        {"--type=fx5u --address=" + address + " open-door", 0, "", [](plcsim::PlcMemory& m) { return m.bit(15); }},
        {"-t fx5u -a " + address + " close-door", 0, "", [](plcsim::PlcMemory& m) { return m.bit(16); }},
        {"-tfx5u -a" + address + " set-m 200 1", 0, "", [](plcsim::PlcMemory& m) { return m.bit(200); }},
        {"set-m 201 1 -a " + address + " --type=fx5u", 0, "", [](plcsim::PlcMemory& m) { return m.bit(201); }},
        {"-t fx5u -a localhost:" + port + " set-m 202 1", 0, "", [](plcsim::PlcMemory& m) { return m.bit(202); }},
        {"--verbose -t fx5u -a localhost:" + port + " get-m 15", 0,
         "quelvoctl: localhost:" + port + " resolved: opening " + address + "\nM15 = ", nullptr},
        {"-t fx5u -a " + address + " get-m 15 --verbose", 0, "quelvoctl: opening " + address + "\n", nullptr},
        {"-t fx5u -a " + address + " set-d 100 0x10", 0, "", [](plcsim::PlcMemory& m) { return m.reg(100) == 16; }},
        {"-t fx5u -a " + address + " set-d 101 0XFFFF", 0, "",
         [](plcsim::PlcMemory& m) { return m.reg(101) == 65535; }},
        {"-t fx5u -a " + address + " set-d 102 010", 0, "", [](plcsim::PlcMemory& m) { return m.reg(102) == 10; }},
        {"-t fx5u -a " + address + " get-d 100..101 --format=hex", 0, "D100 = 0x0010\nD101 = 0xFFFF\n", nullptr},
        {"-t fx5u -a " + address + " watch --interval=20 --count=1", 0, "initial: status0", nullptr},
        // Read Coils of M15: the answer is checked, and the bytes counted as sent.
        {"-t fx5u -a " + address + " send 00 01 00 00 00 06 01 01 00 0F 00 01", 0,
         "send 00 01 00 00 00 06 01 01 00 0F 00 01 (12 bytes): PLC_OK (0)", nullptr},
        // A function the PLC refuses: the same line, on standard error, and exit code 1.
        {"-t fx5u -a " + address + " send 000100000002012B", 1, "send 000100000002012B (8 bytes): PLC_FAILED (1)",
         nullptr},
    };
    for (const Case& c : cases) {
        ToolRun run = runQuelvoctl(c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << "[" << c.arguments << "] " << run.output;
        EXPECT_NE(run.output.find(c.output), std::string::npos) << "[" << c.arguments << "] " << run.output;
        // An empty std::function tests as false, and calling one would throw, so the cases with
        // nullptr stop at the output.
        if (c.done) {
            EXPECT_TRUE(c.done(sim.memory())) << "[" << c.arguments << "] " << run.output;
        }
    }
    // A script reads the result of a raw frame on standard output, and the failed one not there.
    EXPECT_EQ(runQuelvoctlStdout("-t fx5u -a " + address + " send 00 01 00 00 00 06 01 01 00 0F 00 01").output,
              "send 00 01 00 00 00 06 01 01 00 0F 00 01 (12 bytes): PLC_OK (0): success\n");
    EXPECT_EQ(runQuelvoctlStdout("-t fx5u -a " + address + " send 000100000002012B").output, "");
    sim.stop();
}

TEST(QuelvoctlArguments, VersionNamesTheProgramAndItsVersion) {
    // In the second form the version wins over a status command that lacks its address and would
    // otherwise be refused.
    for (const char* arguments : {"--version", "status --version --type fx5u"}) {
        ToolRun run = runQuelvoctlStdout(arguments);
        EXPECT_EQ(run.exitCode, 0) << arguments;
        EXPECT_EQ(run.output, std::string("quelvoctl ") + QUELVO_VERSION + "\n") << arguments;
    }
}

TEST(QuelvoctlArguments, AnUnreachablePlcIsAFailedOpen) {
    // What only the library can tell: a refused connection, a serial port given to a TCP-only kind.
    ToolRun run = runQuelvoctl("--type siemens --address 127.0.0.1:1 status");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.output.find("open 127.0.0.1:1: PLC_FAILED (1)"), std::string::npos) << run.output;
    // COM3:9600 is a well-formed serial address, so it passes the argument checks and exits with
    // 1. COM3 without a baud rate is refused earlier, with 2, in the table of bad arguments.
    run = runQuelvoctl("--type fx5u --address COM3:9600 status");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.output.find("PLC_NOT_SUPPORTED (3)"), std::string::npos) << run.output;
}

}  // namespace
