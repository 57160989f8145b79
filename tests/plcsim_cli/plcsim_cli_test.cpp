// The plcsim command run as a host's peer: every fault its command line can
// ask for, as a raw socket or the library sees it; the address it prints; and
// how it holds up against a host that opens too much or sends endless input.
#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "include/quelvo.h"
#include "peer_net.h"
#include "plc_kind.h"
#include "plcsim_child.h"
#include "raw_client.h"
#include "simulator.h"

using plcsim::Bytes;

namespace {

// Sends the request and reads the answer's `wanted` bytes (or the end).
Received exchange(peer::Socket sock, const Bytes& request, size_t wanted, int timeoutMs = 3000) {
    if (!peer::sendAll(sock, request.data(), request.size())) {
        // A failed send comes back as a result marked failed and without bytes, so callers can
        // judge it like any other outcome.
        Received r;
        r.failed = true;
        return r;
    }
    return receiveFor(sock, wanted, timeoutMs);
}

// fx5u: read holding register D0, transaction 1, and its plain answer.
const char* const kReadD0 = "000100000006010300000001";
// Transaction 1, protocol 0, length 5, unit 1, function 3, then two data bytes holding 0. That
// makes 11 bytes, the count that the reads of D0 below ask for.
const char* const kReadD0Answer = "0001000000050103020000";

// The time, as in 12:34:56.789, takes 12 characters and is followed by two spaces; the control
// line test cuts the line at that position.
const std::regex kTimestamped("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d  .*");

// Each row starts a plcsim of its own, sends one request over a raw socket and compares the answer
// byte for byte, then looks for the lines printed about it. The rows without a fault give the
// plain answer that the faulty ones depart from.
TEST(CommandLineFaults, EachAsTheHostSeesIt) {
    struct Case {
        const char* kind;
        std::vector<std::string> options;
        const char* request;
        const char* answer;     // hex; "" with closed: nothing but the end
        bool closed;            // the connection ends instead
        const char* faultLine;  // what plcsim says about it, with a timestamp
        const char* eventLine;  // a line plcsim prints while answering, if any
    };
    // An exception answer carries function 03 with its top bit set, 83, then the code: 11 arrives
    // as 0B. The options --exception-code and --split appear both before and after --fault, as
    // their order must not matter. A wrong first byte is the complement of the right one: 01
    // becomes FE and 02 becomes FD. The last row shows that two faults can act on one answer.
    const Case cases[] = {
        {"fx5u", {}, kReadD0, kReadD0Answer, false, nullptr, nullptr},
        {"fx5u",
         {"--fault", "exception"},
         kReadD0,
         "000100000003018302",
         false,
         "fault exception on (code 2)",
         nullptr},
        {"fx5u",
         {"--fault", "exception", "--exception-code", "4"},
         kReadD0,
         "000100000003018304",
         false,
         "fault exception on (code 4)",
         nullptr},
        {"fx5u",
         {"--exception-code", "11", "--fault", "exception"},
         kReadD0,
         "00010000000301830B",
         false,
         "fault exception on (code 11)",
         nullptr},
        {"fx5u",
         {"--fault", "wrong-transaction"},
         kReadD0,
         "0002000000050103020000",
         false,
         "fault wrong-transaction on",
         nullptr},
        {"fx5u", {"--fault", "trailing"}, kReadD0, "0001000000050103020000EEEE", false, "fault trailing on", nullptr},
        {"fx5u",
         {"--fault", "split", "--split", "4"},
         kReadD0,
         kReadD0Answer,
         false,
         "fault split on (4 pieces)",
         "answer sent in 4 pieces"},
        {"fx5u",
         {"--split", "7", "--fault", "split"},
         kReadD0,
         kReadD0Answer,
         false,
         "fault split on (7 pieces)",
         "answer sent in 7 pieces"},
        {"fx5u", {"--fault", "close"}, kReadD0, "", true, "fault close on", nullptr},
        {"fx5u", {"--fault", "reset"}, kReadD0, "", true, "fault reset on", nullptr},
        {"fx", {}, "05", "06", false, nullptr, nullptr},
        {"fx", {"--fault", "nak"}, "05", "15", false, "fault nak on", nullptr},
        {"siemens", {"--status", "8005"}, "0103", "010580", false, nullptr, nullptr},
        {"siemens",
         {"--status", "8005", "--fault", "wrong-first-byte"},
         "0103",
         "FE0580",
         false,
         "fault wrong-first-byte on",
         nullptr},
        {"siemens",
         {"--fault", "wrong-first-byte", "--fault", "trailing"},
         "0203",
         "FDEEEE",
         false,
         "fault trailing on",
         nullptr},
    };
    peer::startNetworking();
    for (const Case& c : cases) {
        std::string name = c.kind;
        for (const std::string& o : c.options) name += " " + o;
        SCOPED_TRACE(name);
        // Port 0 lets the system choose a free port, so runs side by side do not collide;
        // waitForPort() then takes the number from the line plcsim prints.
        std::vector<std::string> arguments{c.kind, "--port", "0", "--no-cell"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        PlcsimChild sim;
        ASSERT_TRUE(sim.start(arguments));
        uint16_t port = sim.waitForPort();
        ASSERT_NE(port, 0) << sim.output();
        peer::Socket sock = peer::connectLoopback(port);
        ASSERT_NE(sock, peer::kInvalidSocket);
        Bytes expected = plcsim::fromHex(c.answer);
        // A row that expects the end has no answer bytes, so it asks for one: a read that wants
        // nothing would not wait to see the connection close.
        Received r = exchange(sock, plcsim::fromHex(c.request), c.closed ? 1 : expected.size());
        EXPECT_EQ(plcsim::toHex(r.bytes), c.answer);
        EXPECT_EQ(r.ended(), c.closed);
        if (!c.closed) {
            // The first read stops at the expected size, so surplus bytes would go unseen without
            // this second one. It waits 100 ms for a byte that must not come.
            EXPECT_TRUE(receiveFor(sock, 1, 100).bytes.empty()) << "more than the answer";
        }
        peer::closeSocket(sock);
        if (c.faultLine) {
            std::string line;
            // The search starts at the first line of the output, so the fault line is found even
            // though it may have been printed before the request was sent.
            ASSERT_TRUE(sim.waitLine(c.faultLine, 2000, &line)) << sim.output();
            EXPECT_TRUE(std::regex_match(line, kTimestamped)) << line;
            // waitLine() matches the text anywhere in the line; comparing the tail also proves
            // that nothing follows it, which keeps "(code 2)" from passing with more text behind
            // it.
            EXPECT_EQ(line.substr(line.size() - strlen(c.faultLine)), c.faultLine);
        }
        if (c.eventLine) {
            std::string line;
            EXPECT_TRUE(sim.waitLine(c.eventLine, 2000, &line)) << sim.output();
            EXPECT_TRUE(std::regex_match(line, kTimestamped)) << line;
        }
        sim.stop();
    }
}

TEST(CommandLineFaults, SlowAnswersAsLateAsAsked) {
    PlcsimChild sim;
    ASSERT_TRUE(sim.start({"fx5u", "--port", "0", "--no-cell", "--fault", "slow", "--slow-ms", "700"}));
    uint16_t port = sim.waitForPort();
    ASSERT_NE(port, 0) << sim.output();
    std::string line;
    ASSERT_TRUE(sim.waitLine("fault slow on (700 ms)", 2000, &line));
    EXPECT_TRUE(std::regex_match(line, kTimestamped)) << line;
    peer::Socket sock = peer::connectLoopback(port);
    ASSERT_NE(sock, peer::kInvalidSocket);
    // The clock starts before the request is sent, so the measured time includes the whole delay.
    int64_t start = peer::monotonicMs();
    Received r = exchange(sock, plcsim::fromHex(kReadD0), 11, 5000);
    // The bound leaves 10 ms of slack below the 700 ms asked for. The read's own limit of 5000 ms
    // must stay well above the delay, or it would give up before the answer.
    EXPECT_GE(peer::monotonicMs() - start, 690);
    EXPECT_EQ(plcsim::toHex(r.bytes), kReadD0Answer);
    peer::closeSocket(sock);
}

// Faults switched on standard input are answered with the time of day, as
// the command line's are; other control lines keep their plain answer.
TEST(ControlLines, FaultLinesAreAnsweredAfterTheTime) {
    PlcsimChild sim;
    // The last argument gives plcsim a pipe as its standard input, which sendLine() needs; no hook
    // runs before the exec.
    ASSERT_TRUE(sim.start({"fx5u", "--port", "0", "--no-cell"}, nullptr, true));
    uint16_t port = sim.waitForPort();
    ASSERT_NE(port, 0) << sim.output();
    peer::Socket sock = peer::connectLoopback(port);
    ASSERT_NE(sock, peer::kInvalidSocket);
    struct Case {
        const char* line;
        const char* answer;
        bool timed;
        bool answered;  // whether a read of D0 is answered afterwards
    };
    // The rows share one plcsim and depend on their order. Silence switched on by the first stays
    // on through the unknown fault and the set-d line, so a read goes unanswered until the last
    // row lifts it. D0 holds 7 by then, which is why the loop checks whether an answer came and
    // not its value.
    const Case cases[] = {
        {"fault silent on", "fault silent on", true, false},
        {"fault nosuch on", "unknown fault nosuch", true, false},
        {"set-d 0 7", "D0 = 7", false, false},
        {"fault silent off", "fault silent off", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Only lines after this count are searched, so an older line with the same text cannot
        // pass for the answer.
        size_t before = sim.lineCount();
        ASSERT_TRUE(sim.sendLine(c.line));
        std::string line;
        ASSERT_TRUE(sim.waitLine(c.answer, 2000, &line, before)) << sim.output();
        if (c.timed) {
            EXPECT_TRUE(std::regex_match(line, kTimestamped)) << line;
            // Cutting off the 12 characters of the time leaves the two spaces and the answer, and
            // the comparison allows nothing more.
            EXPECT_EQ(line.substr(12), std::string("  ") + c.answer);
        } else {
            EXPECT_EQ(line, c.answer);
        }
        // An expected silence is waited out for 300 ms, which keeps the test short; an expected
        // answer gets up to 3 s.
        Received r = exchange(sock, plcsim::fromHex(kReadD0), 11, c.answered ? 3000 : 300);
        EXPECT_EQ(r.bytes.empty(), !c.answered) << plcsim::toHex(r.bytes);
        // A silenced read's answer never comes, later ones start on a fresh connection.
        if (!c.answered) {
            peer::closeSocket(sock);
            sock = peer::connectLoopback(port);
            ASSERT_NE(sock, peer::kInvalidSocket);
        }
    }
    peer::closeSocket(sock);
}

// With --fault-after 1 and --fault-count 2 the window runs from request 1 + 1 = 2 to request 1 + 2
// = 3. Requests are told apart by their transaction number, which the answer repeats.
TEST(FaultWindow, SilentForTwoRequestsAfterTheFirst) {
    PlcsimChild sim;
    ASSERT_TRUE(sim.start(
        {"fx5u", "--port", "0", "--no-cell", "--fault", "silent", "--fault-after", "1", "--fault-count", "2"}));
    uint16_t port = sim.waitForPort();
    ASSERT_NE(port, 0) << sim.output();
    EXPECT_TRUE(sim.waitLine("faults apply from request 2 to request 3", 2000)) << sim.output();
    peer::Socket sock = peer::connectLoopback(port);
    ASSERT_NE(sock, peer::kInvalidSocket);
    // Byte 1 is the low byte of the transaction number; the high byte stays 0, so numbers up to
    // 255 fit.
    auto read = [](int transaction) {
        Bytes request = plcsim::fromHex(kReadD0);
        request[1] = static_cast<uint8_t>(transaction);
        return request;
    };
    Received first = exchange(sock, read(1), 11);
    EXPECT_EQ(plcsim::toHex(first.bytes), kReadD0Answer);
    // Three at once: the first answer to come is the last one's, as the two before go unanswered.
    Bytes three = read(2);
    for (int t : {3, 4}) {
        Bytes more = read(t);
        three.insert(three.end(), more.begin(), more.end());
    }
    Received r = exchange(sock, three, 11);
    ASSERT_EQ(r.bytes.size(), 11u);
    // Transaction 4 at the front of the stream shows that 2 and 3 got no answer at all, not merely
    // a late one.
    EXPECT_EQ(r.bytes[1], 4);
    // The answer to 5 comes next in the stream, so nothing was left over from the silenced
    // requests.
    EXPECT_EQ(plcsim::toHex(exchange(sock, read(5), 11).bytes), "0005000000050103020000");
    std::string on, off;
    EXPECT_TRUE(sim.waitLine("faults on from request 2", 2000, &on));
    EXPECT_TRUE(sim.waitLine("faults off after request 3", 2000, &off));
    EXPECT_TRUE(std::regex_match(on, kTimestamped)) << on;
    EXPECT_TRUE(std::regex_match(off, kTimestamped)) << off;
    peer::closeSocket(sock);
}

// The recipe of a PLC that drops the connection after N requests, through the library.
TEST(FaultWindow, CloseAfterThreeRequestsReachesTheHostAsADisconnection) {
    PlcsimChild sim;
    // The window is request 4 alone. The three good reads below fit in front of it because each
    // getD counts as one request and the open adds none.
    ASSERT_TRUE(sim.start({"fx5u", "--port", "0", "--fault", "close", "--fault-after", "3", "--fault-count", "1"}));
    uint16_t port = sim.waitForPort();
    ASSERT_NE(port, 0) << sim.output();
    std::string address = "127.0.0.1:" + std::to_string(port);
    PlcHandle h = 0;
    ASSERT_EQ(mitsubishiFX5UPlc_open(&h, address.c_str()), PLC_OK);
    int32_t value = -1;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(mitsubishiFX5UPlc_getD(h, 100, &value), PLC_OK) << i;
    EXPECT_EQ(mitsubishiFX5UPlc_getD(h, 100, &value), PLC_DISCONNECTED);
    EXPECT_TRUE(sim.waitLine("faults off after request 4", 2000)) << sim.output();
    // Closing still succeeds after the peer has dropped the link; the handle must be closed here
    // all the same, as the disconnection does not release it for the caller.
    EXPECT_EQ(mitsubishiFX5UPlc_close(h), PLC_OK);
    // The window has closed: a new link is answered.
    ASSERT_EQ(mitsubishiFX5UPlc_open(&h, address.c_str()), PLC_OK);
    EXPECT_EQ(mitsubishiFX5UPlc_getD(h, 100, &value), PLC_OK);
    EXPECT_EQ(mitsubishiFX5UPlc_close(h), PLC_OK);
}

TEST(Address, ThePrintedPtyAddressOpensAsItIs) {
    PlcsimChild sim;
    ASSERT_TRUE(sim.start({"fx", "--pty", "--no-cell"}));
    std::string line;
    ASSERT_TRUE(sim.waitLine("plcsim fx serving ", 10000, &line)) << sim.output();
    // Takes the text between "serving " (8 characters) and the next space. If the address ends the
    // line, find() returns npos and the rest is kept whole.
    std::string address = line.substr(line.find("serving ") + 8);
    address = address.substr(0, address.find(' '));
    EXPECT_TRUE(std::regex_match(address, std::regex("/dev/pts/\\d+:9600"))) << address;
    EXPECT_TRUE(sim.waitLine("try: quelvoctl --type fx --address " + address + " status", 2000)) << sim.output();
    PlcHandle h = 0;
    // The address goes to the library exactly as printed, with its ":9600", so the printed form
    // and the form that open accepts cannot drift apart.
    ASSERT_EQ(mitsubishiPlc_open(&h, address.c_str()), PLC_OK);
    int32_t value = -1;
    EXPECT_EQ(mitsubishiPlc_getD(h, 10, &value), PLC_OK);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(mitsubishiPlc_close(h), PLC_OK);
}

TEST(Address, TheTcpAddressIsPrintedWhole) {
    PlcsimChild sim;
    ASSERT_TRUE(sim.start({"siemens", "--port", "0"}));
    uint16_t port = sim.waitForPort();
    ASSERT_NE(port, 0) << sim.output();
    std::string address = "127.0.0.1:" + std::to_string(port);
    // The suggested command must name the port really in use, not the 0 that was asked for.
    EXPECT_TRUE(sim.waitLine("try: quelvoctl --type siemens --address " + address + " status", 2000)) << sim.output();
}

TEST(CommandLine, AMistakeIsOneLineAndExitTwo) {
    // The list covers values out of range, values that are not numbers or have a tail, a missing
    // value, unknown faults, kinds and options, and options that belong to another kind: exception
    // is a fault of fx5u and not of fx, and --status is refused for fx5u.
    const char* const mistakes[] = {
        "fx5u --split 0",
        "fx5u --exception-code 256",
        "fx5u --slow-ms x",
        "fx5u --slow-ms",
        "fx5u --fault bogus",
        "fx --fault exception",
        "fx5u --fault-after -1",
        "fx5u --fault-count 1x",
        "fx5u --max-connections 0",
        "fx5u --status 8005",
        "plc5",
        "fx5u --frobnicate",
    };
    for (const char* m : mistakes) {
        SCOPED_TRACE(m);
        std::string output;
        std::vector<std::string> argv{plcsimPath()};
        for (const std::string& word : testproc::words(m)) argv.push_back(word);
        int code = testproc::runProgram(argv, &output);
        EXPECT_EQ(code, 2) << output;
        // rfind() with position 0 can match at the very start only, so this is a test for the
        // prefix.
        EXPECT_EQ(output.rfind("plcsim: ", 0), 0u) << output;
        size_t firstEnd = output.find('\n');
        ASSERT_NE(firstEnd, std::string::npos) << output;
        // All that follows the first newline must be the hint, so a message spread over two lines
        // fails here.
        EXPECT_EQ(output.substr(firstEnd + 1), "try 'plcsim --help'\n");
    }
}

// Every fault of every kind's row, as its command line takes it: switched on
// at start for its own kind, refused as one line and exit 2 for the others.
TEST(CommandLine, EachKindTakesItsOwnFaultsOnly) {
    // The rows come from kPlcKinds itself, so a kind or fault added there is tested without a
    // change here.
    for (size_t k = 0; k < plcsim::kPlcKindCount; ++k) {
        const plcsim::PlcKind& kind = *plcsim::kPlcKinds[k];
        for (const plcsim::FaultSwitch& own : kind.faults) {
            std::string fault = own.name;
            SCOPED_TRACE(std::string(kind.name) + " --fault " + fault);
            PlcsimChild sim;
            // --quiet is given as well, so this also shows that the fault line is printed in spite
            // of it.
            ASSERT_TRUE(sim.start({kind.name, "--port", "0", "--no-cell", "--quiet", "--fault", fault}));
            EXPECT_TRUE(sim.waitLine("fault " + fault + " on", 5000)) << sim.output();
            sim.stop();
            for (size_t other = 0; other < plcsim::kPlcKindCount; ++other) {
                const plcsim::PlcKind& otherKind = *plcsim::kPlcKinds[other];
                // A fault name may belong to several kinds, and those that have it are not
                // expected to refuse it. The kind under test finds its own fault here too, so it
                // is skipped without a separate check.
                bool shared = false;
                for (const plcsim::FaultSwitch& g : otherKind.faults) shared = shared || fault == g.name;
                if (shared) continue;
                std::string output;
                int code = testproc::runProgram({plcsimPath(), otherKind.name, "--fault", fault}, &output);
                EXPECT_EQ(code, 2) << otherKind.name << ": " << output;
                EXPECT_EQ(output,
                          "plcsim: unknown fault '" + fault + "' for " + otherKind.name + "\ntry 'plcsim --help'\n");
            }
        }
    }
}

TEST(Limits, ConnectionsBeyondTheCapAreClosedAndSaidSo) {
    PlcsimChild sim;
    ASSERT_TRUE(sim.start({"fx5u", "--port", "0", "--no-cell", "--max-connections", "2"}));
    uint16_t port = sim.waitForPort();
    ASSERT_NE(port, 0) << sim.output();
    peer::Socket a = peer::connectLoopback(port), b = peer::connectLoopback(port);
    // An answer on each of the two proves that plcsim has accepted both, so the next connection is
    // certain to be the one over the limit.
    EXPECT_EQ(plcsim::toHex(exchange(a, plcsim::fromHex(kReadD0), 11).bytes), kReadD0Answer);
    EXPECT_EQ(plcsim::toHex(exchange(b, plcsim::fromHex(kReadD0), 11).bytes), kReadD0Answer);
    peer::Socket over = peer::connectLoopback(port);
    // The connect still succeeds, because the system completes it before plcsim decides; the
    // refusal shows as an end without a byte.
    ASSERT_NE(over, peer::kInvalidSocket);
    Received r = receiveFor(over, 1, 3000);
    EXPECT_TRUE(r.ended());
    EXPECT_TRUE(r.bytes.empty());
    std::string line;
    EXPECT_TRUE(sim.waitLine("connection refused: 2 open, the limit is 2", 2000, &line)) << sim.output();
    EXPECT_TRUE(std::regex_match(line, kTimestamped)) << line;
    // Turning the third one away must not disturb a connection already held.
    EXPECT_EQ(plcsim::toHex(exchange(a, plcsim::fromHex(kReadD0), 11).bytes), kReadD0Answer);
    for (peer::Socket s : {a, b, over}) peer::closeSocket(s);
}

// Idle connections are closed after --idle-timeout, so that they cannot hold
// every place of the limit: a host that keeps asking keeps its connection.
TEST(Limits, IdleConnectionsAreClosedAndFreeTheirPlaces) {
    PlcsimChild sim;
    ASSERT_TRUE(sim.start({"fx5u", "--port", "0", "--no-cell", "--max-connections", "2", "--idle-timeout", "1"}));
    uint16_t port = sim.waitForPort();
    ASSERT_NE(port, 0) << sim.output();
    peer::Socket idle = peer::connectLoopback(port), busy = peer::connectLoopback(port);
    int64_t start = peer::monotonicMs();
    // The busy one asks every 300 ms for 2 s; the idle one says nothing.
    for (int i = 0; i < 7; ++i) {
        // Seven rounds of 300 ms last about 2.1 s, twice the idle limit of 1 s, while each gap
        // stays well below it. The busy connection therefore survives only if every request
        // restarts its clock.
        EXPECT_EQ(plcsim::toHex(exchange(busy, plcsim::fromHex(kReadD0), 11).bytes), kReadD0Answer) << i;
        peer::sleepMs(300);
    }
    Received r = receiveFor(idle, 1, 1000);
    EXPECT_TRUE(r.ended()) << "an idle connection still open after 3 s";
    std::string line;
    EXPECT_TRUE(sim.waitLine("connection closed: nothing received for 1000 ms", 2000, &line)) << sim.output();
    EXPECT_GE(peer::monotonicMs() - start, 1000);
    // Its place is free again.
    peer::Socket next = peer::connectLoopback(port);
    EXPECT_EQ(plcsim::toHex(exchange(next, plcsim::fromHex(kReadD0), 11).bytes), kReadD0Answer);
    EXPECT_EQ(plcsim::toHex(exchange(busy, plcsim::fromHex(kReadD0), 11).bytes), kReadD0Answer);
    for (peer::Socket s : {idle, busy, next}) peer::closeSocket(s);
}

// CPU time plcsim uses over a second of wall time.
double cpuOverASecond(PlcsimChild& sim) {
    double before = sim.cpuSeconds();
    int64_t start = peer::monotonicMs();
    peer::sleepMs(1000);
    double used = sim.cpuSeconds() - before;
    // Gives the share of one processor. Dividing by the measured time corrects for a sleep that
    // overran: 0.15 s used in 1500 ms is 0.1.
    return used / ((peer::monotonicMs() - start) / 1000.0);
}

// Each client's read of D0, at a limit: answered, or ended by plcsim.
struct Outcomes {
    int answered = 0;
    int ended = 0;
};

Outcomes readD0OnEach(const std::vector<peer::Socket>& clients) {
    Outcomes o;
    for (peer::Socket s : clients) {
        Received r = exchange(s, plcsim::fromHex(kReadD0), 11);
        if (plcsim::toHex(r.bytes) == kReadD0Answer) ++o.answered;
        if (r.ended()) ++o.ended;
    }
    return o;
}

// Once the clients at a limit are gone, a new connection is served again;
// plcsim frees their resources as it notices each close, so a few tries.
bool servedAgain(uint16_t port) {
    // The pauses add up to 5 s, and each try may wait up to 1 s more for its answer. One good
    // answer is enough.
    for (int i = 0; i < 50; ++i) {
        peer::Socket s = peer::connectLoopback(port);
        bool served = plcsim::toHex(exchange(s, plcsim::fromHex(kReadD0), 11, 1000).bytes) == kReadD0Answer;
        peer::closeSocket(s);
        if (served) return true;
        peer::sleepMs(100);
    }
    return false;
}

TEST(Limits, AnFxFrameThatNeverEndsLeavesMemoryAndCpuBounded) {
    PlcsimChild sim;
    ASSERT_TRUE(sim.start({"fx", "--port", "0", "--no-cell", "--quiet"}));
    uint16_t port = sim.waitForPort();
    ASSERT_NE(port, 0) << sim.output();
    peer::Socket sock = peer::connectLoopback(port);
    ASSERT_NE(sock, peer::kInvalidSocket);
    // An unknown command's frame, then 16 MiB without its ETX.
    Bytes chunk(65536, '7');
    chunk[0] = 0x02;
    chunk[1] = 'X';
    size_t sent = 0;
    double before = sim.cpuSeconds();
    // The loop normally ends when a send fails, which is how this side learns that plcsim has
    // closed the connection.
    while (sent < (16u << 20) && peer::sendAll(sock, chunk.data(), chunk.size())) {
        sent += chunk.size();
        // Later blocks are filler throughout, so they continue the one open frame instead of
        // starting new ones.
        chunk[0] = chunk[1] = '7';
    }
    EXPECT_LT(sent, 16u << 20) << "plcsim took it all";
    EXPECT_TRUE(receiveFor(sock, 1, 3000).ended());
    // Covers all the sending since `before`, so work that grows with the length of the unfinished
    // frame would show up here.
    EXPECT_LT(sim.cpuSeconds() - before, 1.0);
    EXPECT_TRUE(sim.waitLine("connection closed: ", 2000)) << sim.output();
    peer::closeSocket(sock);
    // Still serving.
    peer::Socket next = peer::connectLoopback(port);
    // A fresh connection gets the usual 06 for 05, so the cut-off was limited to the connection
    // that misbehaved.
    EXPECT_EQ(plcsim::toHex(exchange(next, plcsim::fromHex("05"), 1).bytes), "06");
    peer::closeSocket(next);
}

TEST(Limits, ConnectionsThatWouldUseUpTheDescriptorsAreRefused) {
    PlcsimChild sim;
    const rlim_t kDescriptors = 32;
    // The hook runs in the child between fork and exec, so the limit binds plcsim while the test
    // keeps its own descriptors for the 50 clients.
    ASSERT_TRUE(sim.start({"fx5u", "--port", "0", "--no-cell", "--quiet"}, [&] {
        // Both the soft and the hard limit are set, so an unprivileged plcsim cannot raise its
        // limit again.
        struct rlimit limit = {kDescriptors, kDescriptors};
        setrlimit(RLIMIT_NOFILE, &limit);
    }));
    uint16_t port = sim.waitForPort();
    ASSERT_NE(port, 0) << sim.output();
    // More than it has descriptors for.
    std::vector<peer::Socket> clients;
    for (int i = 0; i < 50; ++i) {
        peer::Socket s = peer::connectLoopback(port);
        // A connect succeeds even for clients that plcsim will turn away, as the system completes
        // it first; their fate shows in the reads below.
        ASSERT_NE(s, peer::kInvalidSocket) << i;
        clients.push_back(s);
    }
    std::string line;
    EXPECT_TRUE(sim.waitLine("connection refused: file descriptors running out", 5000, &line)) << sim.output();
    EXPECT_TRUE(std::regex_match(line, kTimestamped)) << line;
    // Measured while the clients are still connected. A loop that retried a failing accept without
    // a pause would use close to a full processor.
    EXPECT_LT(cpuOverASecond(sim), 0.3) << "spinning at the limit";
    Outcomes o = readD0OnEach(clients);
    EXPECT_GT(o.answered, 0);
    // Each client must be either served or closed: none may be left hanging without an answer.
    EXPECT_EQ(o.answered + o.ended, static_cast<int>(clients.size()));
    for (peer::Socket s : clients) peer::closeSocket(s);
    EXPECT_TRUE(servedAgain(port)) << sim.output();
    EXPECT_TRUE(sim.running()) << sim.output();
}

// The lowest descriptor number the process has free: the next one it gets.
int lowestFreeDescriptor(pid_t pid) {
    std::vector<bool> used;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    // The directory cannot be read if the process has gone or belongs to another user; the caller
    // then gets -1.
    if (!d) return -1;
    while (struct dirent* e = readdir(d)) {
        // Skips "." and ".."; the other entries are descriptor numbers.
        if (e->d_name[0] == '.') continue;
        size_t n = static_cast<size_t>(atoi(e->d_name));
        if (n >= used.size()) used.resize(n + 1, false);
        used[n] = true;
    }
    closedir(d);
    // With 0, 1, 2, 3 and 5 open the result is 4. Without a gap it is one past the highest number,
    // the size of the vector.
    size_t n = 0;
    while (n < used.size() && used[n]) ++n;
    return static_cast<int>(n);
}

TEST(Limits, AtTheDescriptorLimitItBacksOffAndServesAgainLater) {
    PlcsimChild sim;
    ASSERT_TRUE(sim.start({"fx5u", "--port", "0", "--no-cell", "--quiet"}));
    uint16_t port = sim.waitForPort();
    ASSERT_NE(port, 0) << sim.output();
    // Connected and answered before the limit is lowered, so that the test can show later that an
    // existing connection keeps working.
    peer::Socket served = peer::connectLoopback(port);
    ASSERT_EQ(plcsim::toHex(exchange(served, plcsim::fromHex(kReadD0), 11).bytes), kReadD0Answer);
    // Its limit lowered to what it has open (descriptors taken by something
    // else than its connections): a waiting connection cannot be taken.
    struct rlimit before;
    ASSERT_EQ(prlimit(sim.pid(), RLIMIT_NOFILE, nullptr, &before), 0);
    // The limit is one more than the highest number a new descriptor may get. With 0 to 6 open it
    // becomes 7, and the next descriptor, which would be 7, is refused while the open ones stay
    // usable. The hard limit is kept, so that the soft one can be raised again below.
    struct rlimit lowered = {static_cast<rlim_t>(lowestFreeDescriptor(sim.pid())), before.rlim_max};
    ASSERT_EQ(prlimit(sim.pid(), RLIMIT_NOFILE, &lowered, nullptr), 0);
    peer::Socket waiting = peer::connectLoopback(port);
    ASSERT_NE(waiting, peer::kInvalidSocket);
    // The 12 bytes are the whole request. The system holds them for the connection that plcsim has
    // not accepted yet, and they are answered once it has, without being sent again.
    ASSERT_TRUE(peer::sendAll(waiting, plcsim::fromHex(kReadD0).data(), 12));
    std::string line;
    EXPECT_TRUE(sim.waitLine("cannot accept a connection (", 5000, &line)) << sim.output();
    EXPECT_TRUE(std::regex_match(line, kTimestamped)) << line;
    EXPECT_LT(cpuOverASecond(sim), 0.3) << "spinning at the limit";
    EXPECT_TRUE(sim.running()) << sim.output();
    EXPECT_EQ(plcsim::toHex(exchange(served, plcsim::fromHex(kReadD0), 11).bytes), kReadD0Answer);
    // Descriptors again: the waiting connection is taken and answered.
    ASSERT_EQ(prlimit(sim.pid(), RLIMIT_NOFILE, &before, nullptr), 0);
    EXPECT_TRUE(sim.waitLine("accepting connections again", 5000)) << sim.output();
    EXPECT_EQ(plcsim::toHex(receiveFor(waiting, 11, 3000).bytes), kReadD0Answer);
    peer::closeSocket(waiting);
    peer::closeSocket(served);
}

TEST(Limits, NoThreadForAConnectionClosesItAndServesTheRest) {
    // Changing the user needs root, and root itself is not held to the thread limit, so the test
    // would prove nothing without the change.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run plcsim as another user with its own thread limit";
    PlcsimChild sim;
    const rlim_t kThreads = 12;
    ASSERT_TRUE(sim.start({"fx5u", "--port", "0", "--no-cell", "--quiet"}, [&] {
        // The limit counts every thread of the user: one of its own, that no
        // other process (nor another run of this test) has.
        struct rlimit limit = {kThreads, kThreads};
        setrlimit(RLIMIT_NPROC, &limit);
        // getpid() is the child's own here, as the hook runs after the fork; the result lies
        // between 200000 and 299999.
        uid_t user = static_cast<uid_t>(200000 + getpid() % 100000);
        // The user must change last: once root is given up, the groups can no longer be changed.
        // Exit code 126 keeps a failure here apart from the 127 that start() uses for a failed
        // exec.
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(user) != 0) _exit(126);
    }));
    uint16_t port = sim.waitForPort();
    ASSERT_NE(port, 0) << sim.output();
    std::vector<peer::Socket> clients;
    // Twice as many clients as threads allowed, so the limit is passed however many threads plcsim
    // needs for itself.
    for (int i = 0; i < 2 * static_cast<int>(kThreads); ++i) {
        peer::Socket s = peer::connectLoopback(port);
        ASSERT_NE(s, peer::kInvalidSocket) << i;
        clients.push_back(s);
    }
    ASSERT_TRUE(sim.waitLine("connection refused: cannot serve it (", 5000)) << sim.output();
    Outcomes o = readD0OnEach(clients);
    EXPECT_GT(o.answered, 0);
    // Both outcomes must occur: some clients were served before the threads ran out, and the
    // others were closed, not kept waiting.
    EXPECT_GT(o.ended, 0);
    EXPECT_EQ(o.answered + o.ended, static_cast<int>(clients.size()));
    EXPECT_TRUE(sim.running()) << sim.output();
    for (peer::Socket s : clients) peer::closeSocket(s);
    EXPECT_TRUE(servedAgain(port)) << sim.output();
    EXPECT_TRUE(sim.running()) << sim.output();
}

}  // namespace

namespace {

// The example host waits for the cell to act on each command, then names the flags that are on.
TEST(ExampleHost, WaitsForTheCellAndNamesItsFlags) {
    for (const char* kind : {"fx5u", "siemens"}) {
        SCOPED_TRACE(kind);
        PlcsimChild sim;
        // A cell slower than a host that does not wait.
        ASSERT_TRUE(sim.start({kind, "--port", "0", "--delay", "300", "--quiet"}));
        uint16_t port = sim.waitForPort();
        ASSERT_NE(port, 0) << sim.output();
        std::string self = testproc::executablePath();
        // The example program is expected in the same directory as this suite, as plcsim is.
        std::string host = self.substr(0, self.find_last_of('/') + 1) + "cell_host_example";
        std::string output;
        int code = testproc::runProgram({host, kind, "127.0.0.1:" + std::to_string(port)}, &output);
        EXPECT_EQ(code, 0) << output;
        // The three checks agree on one final state: the door is closed again, with status1 at 0
        // and status2 at 1. A host that read the flags before the 300 ms delay had passed could
        // still report the state before its last command.
        EXPECT_NE(output.find("status flags: cell ready, door closed\n"), std::string::npos) << output;
        EXPECT_NE(output.find("  status1  0  door open\n"), std::string::npos) << output;
        EXPECT_NE(output.find("  status2  1  door closed\n"), std::string::npos) << output;
    }
}

}  // namespace
