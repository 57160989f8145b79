// Load and unload of the real shared library in a child process: the console
// lines, their order, and the socket start-up failure path.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>

#include "console_lines.h"
#include "include/quelvo.h"
#include "test_paths.h"
#include "test_process.h"
#include "tools/plcsim/protocol_fx.h"
#include "tools/plcsim/protocol_fx5u.h"
#include "tools/plcsim/protocol_siemens.h"
#include "tools/plcsim/simulator.h"

namespace {

// Both expected texts are built once, before main runs, and are joined with the child's own marker
// lines, so each comparison checks the order as well as the content.
const std::string kInitLines = console_lines::consoleLines("init");
const std::string kFreeLines = console_lines::consoleLines("free");

// Names the variant that has startup_fault.cpp built in; the build supplies a library name on
// Windows and a path elsewhere.
std::string faultLibraryPath() {
#if defined(_WIN32)
    return QUELVO_FAULT_LIBRARY_NAME;
#else
    return QUELVO_FAULT_LIBRARY_PATH;
#endif
}

// Drops each '\r' wherever it stands, so that "loaded\r\n" from a Windows console stream compares
// equal to "loaded\n".
std::string withoutCarriageReturns(std::string text) {
    std::string out;
    for (char c : text) {
        if (c != '\r') out += c;
    }
    return out;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return withoutCarriageReturns(all.str());
}

struct ChildRun {
    int exitCode;
    std::string out;
    std::string err;
};

// Starts this same executable again with --child, the words of the scenario and the library, in
// that order. The library must stay last, since main() finds it by that position.
ChildRun runChild(const std::string& scenario, const std::string& library) {
    // The error file takes the first word of the scenario: "records 5001 5002" writes
    // child-records.err. Without a space, find() returns npos and substr() keeps the whole text.
    std::string errFile = "child-" + scenario.substr(0, scenario.find(' ')) + ".err";
    std::vector<std::string> argv{testproc::executablePath(), "--child"};
    for (const std::string& word : testproc::words(scenario)) argv.push_back(word);
    argv.push_back(library);
    ChildRun run;
    run.exitCode = testproc::runProgram(argv, &run.out, errFile);
    run.out = withoutCarriageReturns(run.out);
    run.err = readFile(errFile);
    return run;
}

TEST(Lifecycle, LoadAnnouncesTheRegistriesAndUnloadFreesThemInTheSameOrder) {
    ChildRun run = runChild("load-unload", builtLibraryPath());
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // The free lines come at unload, before the process goes on, not at exit.
    EXPECT_EQ(run.out, std::string(kInitLines) + "loaded\n" + kFreeLines + "unloaded\n");
    EXPECT_EQ(run.err, "");
}

TEST(Lifecycle, FailedSocketStartUpIsReportedAndNeverCleanedUp) {
    ChildRun run = runChild("load-unload", faultLibraryPath());
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // The variant's clean-up would print "socketCleanup called", so output equal to that of a
    // normal run proves that it was not called. The load itself still succeeds.
    EXPECT_EQ(run.out, std::string(kInitLines) + "loaded\n" + kFreeLines + "unloaded\n");
    // 10091 is the value that failingStartup() both returns and sets as the last socket error.
    EXPECT_EQ(run.err, "ERROR: WSAStartup failed, WSA code: 10091\n");
}

TEST(Lifecycle, LoadingTwiceInOneProcessWorksEachTime) {
    ChildRun run = runChild("load-twice", builtLibraryPath());
    EXPECT_EQ(run.exitCode, 0) << run.err;
    std::string once = std::string(kInitLines) + "loaded\n" + kFreeLines + "unloaded\n";
    // The init lines must appear a second time, which shows that the first unload really let the
    // library go instead of leaving it loaded.
    EXPECT_EQ(run.out, once + once);
}

// The peers live in the test process and the client links in the child. The child opens links and
// unloads without closing one, and the peers' own counts then tell what became of the links.
TEST(Lifecycle, UnloadClosesTheLinksOfEveryFamilyAndFreesEveryRecord) {
    peer::startNetworking();
    // fx5u and cell speak the same protocol but are separate peers, so the link of the FX5U export
    // and that of the general quelvoPlc export are counted apart.
    plcsim::Simulator fx5u(plcsim::makeFx5uProtocol()), siemens(plcsim::makeSiemensProtocol()),
        fx(plcsim::makeFxProtocol()), cell(plcsim::makeFx5uProtocol()), serial(plcsim::makeFxProtocol());
    plcsim::Simulator* tcpPeers[] = {&fx5u, &siemens, &fx, &cell};
    for (plcsim::Simulator* sim : tcpPeers) ASSERT_TRUE(sim->startTcp());
    // The order of the ports is the order in which openEveryFamilyAndUnload() indexes them: FX5U,
    // Siemens, FX, cell, then the serial device if there is one.
    std::string scenario = "records " + std::to_string(fx5u.port()) + " " + std::to_string(siemens.port()) + " " +
                           std::to_string(fx.port()) + " " + std::to_string(cell.port());
    bool withSerial = serial.startPty();  // not on Windows
    if (withSerial) scenario += " " + serial.devicePath();

    ChildRun run = runChild(scenario, builtLibraryPath());
    // A leak of any record would make LeakSanitizer fail the child.
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out,
              std::string(kInitLines) + (withSerial ? "opened 5\n" : "opened 4\n") + kFreeLines + "unloaded\n");
    for (plcsim::Simulator* sim : tcpPeers) {
        sim->waitForConnections(1, 3000);
        EXPECT_EQ(sim->connectionCount(), 1u);
        // A peer may notice the close a little after the child has ended, so the count is polled
        // for up to 200 x 10 ms = 2 s.
        for (int i = 0; i < 200 && sim->openConnectionCount() > 0; ++i) peer::sleepMs(10);
        EXPECT_EQ(sim->openConnectionCount(), 0u) << "the link to " << sim->address() << " is still open";
    }
    if (withSerial) {
        EXPECT_GE(serial.requestCount(), 1u);  // the handshake went over the line
    }
}

// Each marker is printed after its step has succeeded, so it splits the library's own lines into
// before and after. The result becomes the child's exit code: 2 for a failed load, 3 for a failed
// unload.
int loadAndUnload(const char* library) {
    void* handle = testproc::loadLibrary(library);
    if (!handle) {
        fprintf(stderr, "cannot load %s\n", library);
        return 2;
    }
    printf("loaded\n");
    if (!testproc::unloadLibrary(handle)) {
        fprintf(stderr, "cannot unload %s\n", library);
        return 3;
    }
    printf("unloaded\n");
    return 0;
}

// The exports as the loader shows them: decorated on 32-bit Windows, plain
// on 64-bit Windows (one calling convention, no decoration) and elsewhere.
std::string exportName(const char* name, int argumentBytes) {
#if defined(_WIN32) && !defined(_WIN64)
    // Two 4-byte pointers make 8 argument bytes, so mitsubishiFX5UPlc_open becomes
    // _mitsubishiFX5UPlc_open@8.
    return "_" + std::string(name) + "@" + std::to_string(argumentBytes);
#else
    (void)argumentBytes;
    return name;
#endif
}

// The casts from findSymbol() check nothing, so these types must match the exports in quelvo.h. On
// 32-bit Windows the two arguments of OpenFn take 8 bytes and the three of the other types 12, as
// passed to exportName().
typedef PlcResult(QUELVO_CALL* OpenFn)(PlcHandle*, const char*);
typedef PlcResult(QUELVO_CALL* CellOpenFn)(PlcHandle*, PlcType, const char*);
typedef PlcResult(QUELVO_CALL* SetMFn)(PlcHandle, int32_t, int32_t);

// Opens a link of every family (and a cell) through the exports, then unloads.
int openEveryFamilyAndUnload(const char* library, char** ports, int portCount) {
    void* handle = testproc::loadLibrary(library);
    if (!handle) return 2;
    auto fx5uOpen =
        reinterpret_cast<OpenFn>(testproc::findSymbol(handle, exportName("mitsubishiFX5UPlc_open", 8).c_str()));
    auto fx5uSetM =
        reinterpret_cast<SetMFn>(testproc::findSymbol(handle, exportName("mitsubishiFX5UPlc_setM", 12).c_str()));
    auto siemensOpen = reinterpret_cast<OpenFn>(testproc::findSymbol(handle, exportName("siemensPlc_open", 8).c_str()));
    auto fxOpen = reinterpret_cast<OpenFn>(testproc::findSymbol(handle, exportName("mitsubishiPlc_open", 8).c_str()));
    auto cellOpen =
        reinterpret_cast<CellOpenFn>(testproc::findSymbol(handle, exportName("quelvoPlc_open", 12).c_str()));
    auto cellSetM = reinterpret_cast<SetMFn>(testproc::findSymbol(handle, exportName("quelvoPlc_setM", 12).c_str()));
    if (!fx5uOpen || !fx5uSetM || !siemensOpen || !fxOpen || !cellOpen || !cellSetM) return 5;
    int opened = 0;
    // One variable serves all the opens, so each handle is overwritten by the next and never
    // closed. That leaves the release of the records to the unload, which is what the test is
    // about.
    PlcHandle h;
    std::string fx5uAddress = std::string("127.0.0.1:") + ports[0];
    // The write runs only if the open succeeded, so h is set by then. The link counts as opened
    // once both have worked.
    if (fx5uOpen(&h, fx5uAddress.c_str()) == PLC_OK && fx5uSetM(h, 1, 1) == PLC_OK) ++opened;
    if (siemensOpen(&h, (std::string("127.0.0.1:") + ports[1]).c_str()) == PLC_OK) ++opened;
    if (fxOpen(&h, (std::string("127.0.0.1:") + ports[2]).c_str()) == PLC_OK) ++opened;
    if (cellOpen(&h, PLC_TYPE_MITSUBISHI_FX5U, (std::string("127.0.0.1:") + ports[3]).c_str()) == PLC_OK &&
        cellSetM(h, 1, 1) == PLC_OK) {
        ++opened;
    }
    // portCount is 5 when the parent could start the serial peer; the device path then gets
    // ":9600" to form an address.
    if (portCount > 4 && fxOpen(&h, (std::string(ports[4]) + ":9600").c_str()) == PLC_OK) ++opened;
    printf("opened %d\n", opened);
    if (!testproc::unloadLibrary(handle)) return 3;
    printf("unloaded\n");
    return 0;
}

int runScenario(const std::string& scenario, const char* library) {
    if (scenario == "load-unload") return loadAndUnload(library);
    if (scenario == "load-twice") {
        int first = loadAndUnload(library);
        // A failed first round is returned at once, so its code is not hidden by the second.
        return first != 0 ? first : loadAndUnload(library);
    }
    fprintf(stderr, "unknown scenario %s\n", scenario.c_str());
    return 4;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && strcmp(argv[1], "--child") == 0) {
        int result = runScenario(argv[2], argv[3]);
        fflush(stdout);
        return result;
    }
    // --child records FX5U SIEMENS FX CELL [PTY] LIBRARY
    if (argc >= 8 && strcmp(argv[1], "--child") == 0 && strcmp(argv[2], "records") == 0) {
        // With four ports argc is 8: argv[3] to argv[6] are the ports, argv[7] is the library and
        // argc - 4 gives 4. A serial device makes it 9 and 5.
        int result = openEveryFamilyAndUnload(argv[argc - 1], argv + 3, argc - 4);
        fflush(stdout);
        return result;
    }
    ::testing::InitGoogleTest(&argc, argv);
    bool listing = false;
    for (int i = 1; i < argc; ++i) {
        if (strncmp(argv[i], "--gtest_list_tests", 18) == 0) listing = true;
    }
    if (!listing) enterPrivateDirectory("lifecycle");
    return RUN_ALL_TESTS();
}
