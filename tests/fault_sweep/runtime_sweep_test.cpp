// Fault sweeps over the library's own paths: a log line that has to create
// its directory and file, the frame trace of a failed exchange, load and
// unload. And a check that the sweep itself sees what it is meant to see.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "console_lines.h"
#include "fault_sweep.h"
#include "lifecycle.h"
#include "log.h"
#include "plc_links.h"
#include "sweep_expectations.h"
#include "tests/support/library_records.h"
#include "tools/plcsim/protocol_fx5u.h"

namespace {

using fault_sweep::Call;
using fault_sweep::ExpectedResults;
using fault_sweep::Fault;
using plc_links::LinkType;
using plc_links::PeerPlc;

const PlcHandle kUnusedHandle = 0x7FFFFFF0;

const LinkType& linkTypeNamed(const std::string& name) {
    for (const LinkType& type : plc_links::allLinkTypes()) {
        if (name == type.name) return type;
    }
    throw std::runtime_error("no link type " + name);
}

// Everything the log files of the directory hold.
std::string logFileText() {
    std::string text;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(kLogDirectoryName, error)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream content;
        content << in.rdbuf();
        text += content.str();
    }
    return text;
}

std::string recordedText(const fault_sweep::Injector& injector, const char* name) {
    std::string text;
    for (const fault_sweep::RecordedCall& call : injector.recorded()) {
        if (call.name == name) text += call.text;
    }
    return text;
}

// Starts every run from a log that has neither its directory nor a file.
void freshLog() {
    resetLogState();
    std::error_code error;
    std::filesystem::remove_all(kLogDirectoryName, error);
    setUpLogState();
}

void flushLog() {
    if (logState.logFile) platformOps().fileFlush(logState.logFile);
}

// Where a line ended up.
enum LineOutcome { kLineWritten = 0, kLineDropped = 1, kLineOnConsoleOnly = 2, kLineInFileOnly = 3 };

int outcomeOf(bool inFile, bool onConsole) {
    if (inFile) return onConsole ? kLineWritten : kLineInFileOnly;
    return onConsole ? kLineOnConsoleOnly : kLineDropped;
}

TEST(LogSweep, ALineThatCreatesItsDirectoryAndFile) {
    // A failed check, creation, clock or open drops the line on both outputs;
    // a failed file write still leaves it on the console; a failed flush loses nothing.
    ExpectedResults expected{kLineWritten, {}, {}};
    for (Call call : {Call::FileAttributes, Call::FullPath, Call::Allocate, Call::MakeDirectory, Call::LocalTime,
                      Call::FileOpenAppend}) {
        expected.byCall[call] = kLineDropped;
    }
    expected.byCall[Call::FileWrite] = kLineOnConsoleOnly;
    expected.byCall[Call::FileFlush] = kLineWritten;

    fault_sweep::Injector injector;
    int run = 0;
    std::string marker;
    fault_sweep::Scenario scenario;
    scenario.name = "log line";
    scenario.setUp = [&] {
        freshLog();
        marker = "fault sweep line " + std::to_string(++run);
    };
    scenario.prepare = [&] { injector.record(true); };
    scenario.act = [&] {
        logMessage("%s", marker.c_str());
        return 0;
    };
    scenario.verify = [&](const Fault* fault, int) {
        flushLog();
        bool inFile = logFileText().find(marker) != std::string::npos;
        bool onConsole = recordedText(injector, "consoleWrite").find(marker) != std::string::npos;
        fault_sweep::expectResult(expected, fault, outcomeOf(inFile, onConsole));
        // The next line tries again, and makes it.
        std::string retry = marker + " again";
        logMessage("%s", retry.c_str());
        flushLog();
        EXPECT_NE(logFileText().find(retry), std::string::npos) << "the next line was lost too";
        EXPECT_EQ(logState.logDirectoryEnsured, 1);
        EXPECT_NE(logState.logFile, nullptr);
        injector.record(false);
    };
    // The log keeps its file open; closing it here lets the run account for it.
    scenario.cleanUp = [] { resetLogState(); };
    scenario.restore = [] { setUpLogState(); };
    fault_sweep::SweepSummary summary = fault_sweep::runSweep(injector, scenario);
    EXPECT_GE(summary.pointsPerCall[Call::MakeDirectory], 1);
    EXPECT_EQ(summary.pointsPerCall[Call::FileOpenAppend], 1);
    sweep::expectNoLeakReported();
}

TEST(LogSweep, TheTraceOfAFailedExchangeNeverChangesItsResult) {
    const LinkType& fx5u = linkTypeNamed("Fx5u");
    PeerPlc peer(fx5u);
    std::string whyNot;
    ASSERT_TRUE(peer.start(&whyNot)) << whyNot;
    // Every answer is an exception: the exchange ends with PLC_FAILED and a trace.
    static_cast<plcsim::Fx5uProtocol&>(peer.sim().protocol()).faults().exceptionCode = 4;

    ExpectedResults expected = sweep::exchangeResults(fx5u, sweep::Op::SetM, sweep::Profile::Default, PLC_FAILED);
    for (Call call : {Call::FileAttributes, Call::FullPath, Call::Allocate, Call::MakeDirectory, Call::LocalTime,
                      Call::FileOpenAppend, Call::FileWrite, Call::FileFlush}) {
        expected.byCall[call] = PLC_FAILED;
    }
    fault_sweep::Injector injector;
    PlcHandle handle = -1;
    fault_sweep::Scenario scenario;
    scenario.name = "Fx5u traced exchange";
    scenario.setUp = freshLog;
    scenario.prepare = [&] { ASSERT_EQ(mitsubishiFX5UPlc_open(&handle, peer.address().c_str()), PLC_OK); };
    scenario.act = [&] { return mitsubishiFX5UPlc_setM(handle, 10, 1); };
    scenario.verify = [&](const Fault* fault, int result) {
        fault_sweep::expectResult(expected, fault, result);
        if (!fault) {
            flushLog();
            EXPECT_NE(logFileText().find("mitsubishiFX5U plc recv: "), std::string::npos) << "no trace written";
        }
    };
    scenario.cleanUp = [&] {
        EXPECT_EQ(mitsubishiFX5UPlc_close(handle), PLC_OK);
        resetLogState();
    };
    scenario.restore = [] { setUpLogState(); };
    fault_sweep::SweepSummary summary = fault_sweep::runSweep(injector, scenario);
    EXPECT_GE(summary.pointsPerCall[Call::LocalTime], 2) << "the trace's own clock and the line's";
    sweep::expectNoLeakReported();
}

// Opens, sets one bit and closes an FX5U link: the library works.
void expectLibraryWorks(PeerPlc& peer) {
    PlcHandle handle = -1;
    ASSERT_EQ(mitsubishiFX5UPlc_open(&handle, peer.address().c_str()), PLC_OK);
    EXPECT_EQ(mitsubishiFX5UPlc_setM(handle, 1, 1), PLC_OK);
    EXPECT_EQ(mitsubishiFX5UPlc_close(handle), PLC_OK);
}

const std::string kInitLines = console_lines::consoleLines("init");
const std::string kFreeLines = console_lines::consoleLines("free");

TEST(LifecycleSweep, Attach) {
    PeerPlc peer(linkTypeNamed("Fx5u"));
    std::string whyNot;
    ASSERT_TRUE(peer.start(&whyNot)) << whyNot;

    // The probe: a close of a handle nobody has. With the registries in place
    // it is PLC_INVALID_HANDLE; without them every export answers PLC_SYSTEM_ERROR.
    ExpectedResults expected{PLC_INVALID_HANDLE, {}, {}};
    expected.byCall[Call::Allocate] = PLC_SYSTEM_ERROR;
    expected.byCall[Call::LockInit] = PLC_SYSTEM_ERROR;
    // The first locks are the log's: without one of them the log drops its lines, the links work.
    for (int lock = 1; lock <= kLogLockCount; ++lock)
        expected.byOccurrence[{Call::LockInit, lock}] = PLC_INVALID_HANDLE;
    // A refused version 2.2 falls back to 2.0.
    expected.byCall[Call::SocketStartup] = PLC_INVALID_HANDLE;

    fault_sweep::Injector injector;
    fault_sweep::Scenario scenario;
    scenario.name = "attach";
    scenario.setUp = [] { libraryDetach(); };
    scenario.prepare = [&] { injector.record(true); };
    scenario.act = [] {
        libraryAttach();
        return 0;
    };
    scenario.verify = [&](const Fault* fault, int) {
        injector.record(false);
        // The registries are announced whatever failed.
        EXPECT_EQ(recordedText(injector, "consoleWrite"), kInitLines);
        int probe = mitsubishiFX5UPlc_close(kUnusedHandle);
        fault_sweep::expectResult(expected, fault, probe);
        bool logLockFailed = fault && fault->call == Call::LockInit && fault->occurrence <= kLogLockCount;
        EXPECT_EQ(logState.logReady, logLockFailed ? 0 : 1);
        EXPECT_EQ(libraryState.socketLayerStarted, 1);
        if (probe == PLC_SYSTEM_ERROR) {
            PlcHandle handle = -1;
            size_t connections = peer.sim().connectionCount();
            EXPECT_EQ(mitsubishiFX5UPlc_open(&handle, peer.address().c_str()), PLC_SYSTEM_ERROR);
            EXPECT_EQ(siemensPlc_setM(kUnusedHandle, 1), PLC_SYSTEM_ERROR);
            EXPECT_EQ(peer.sim().connectionCount(), connections) << "an open connected without registries";
        } else {
            expectLibraryWorks(peer);
        }
        logMessage("after attach");  // dropped or written, never a crash
        injector.record(false);
    };
    scenario.cleanUp = [] { libraryDetach(); };
    scenario.restore = [&] {
        libraryAttach();
        expectLibraryWorks(peer);
    };
    fault_sweep::SweepSummary summary = fault_sweep::runSweep(injector, scenario);
    const int registries = static_cast<int>(console_lines::kRegistryCount);
    EXPECT_EQ(summary.pointsPerCall[Call::LockInit], kLogLockCount + registries)
        << "the log's locks, and the lock of each registry";
    EXPECT_EQ(summary.pointsPerCall[Call::Allocate], 3 * registries) << "array, slots and index of each registry";
    sweep::expectNoLeakReported();
}

TEST(LifecycleSweep, DetachWithALinkOfEveryKindOpen) {
    std::vector<std::string> names = {"Fx5u", "FxTcp", "Siemens", "FxSerial"};
    std::vector<std::unique_ptr<PeerPlc>> peers;
    std::vector<const LinkType*> types;
    for (const std::string& name : names) {
        const LinkType& type = linkTypeNamed(name);
        auto peer = std::make_unique<PeerPlc>(type);
        std::string whyNot;
        if (!peer->start(&whyNot)) {
            // Without a serial line the sweep still covers every other kind.
            std::printf("[ note     ] %s left out: %s\n", name.c_str(), whyNot.c_str());
            continue;
        }
        types.push_back(&type);
        peers.push_back(std::move(peer));
    }
    ASSERT_GE(types.size(), 3u);

    // The result is how many descriptors unload left open: only one whose close failed.
    ExpectedResults expected{0, {}, {}};
    expected.byCall[Call::SocketClose] = 1;
    expected.byCall[Call::SerialClose] = 1;
    for (Call call : {Call::SocketCleanup, Call::SerialPurge, Call::SerialCancelIo, Call::FileClose}) {
        expected.byCall[call] = 0;
    }

    fault_sweep::Injector injector;
    fault_sweep::Scenario scenario;
    scenario.name = "detach";
    scenario.prepare = [&] {
        for (size_t i = 0; i < types.size(); ++i) {
            PlcHandle handle = -1;
            ASSERT_EQ(types[i]->open(&handle, peers[i]->address().c_str()), PLC_OK) << types[i]->name;
        }
        PlcHandle cell = -1;
        ASSERT_EQ(quelvoPlc_open(&cell, PLC_TYPE_MITSUBISHI_FX5U, peers[0]->address(1).c_str()), PLC_OK);
        logMessage("before detach");  // the log file is open
        injector.record(true);
    };
    scenario.act = [] {
        libraryDetach();
        return 0;
    };
    scenario.verify = [&](const Fault* fault, int) {
        injector.record(false);
        EXPECT_EQ(recordedText(injector, "consoleWrite"), kFreeLines);
        bool cleanupFailed = fault && fault->call == Call::SocketCleanup;
        EXPECT_EQ(recordedText(injector, "errorWrite").find("WSACleanup failed") != std::string::npos, cleanupFailed);
        fault_sweep::expectResult(expected, fault, injector.closeOrphans());
        for (HandleRegistry* registry : {&fxRegistry, &fx5uRegistry, &siemensRegistry, &cellRegistry}) {
            EXPECT_EQ(registry->links, nullptr);
        }
        EXPECT_FALSE(registriesReady());
        EXPECT_EQ(libraryState.socketLayerStarted, 0);
        EXPECT_EQ(logState.logReady, 0);
        logMessage("after detach");  // dropped without touching the deleted lock
    };
    scenario.restore = [&] {
        libraryAttach();
        expectLibraryWorks(*peers[0]);
    };
    fault_sweep::SweepSummary summary = fault_sweep::runSweep(injector, scenario);
    int tcpLinks = 1;  // the cell's
    for (const LinkType* type : types) tcpLinks += type->serial ? 0 : 1;
    EXPECT_EQ(summary.pointsPerCall[Call::SocketClose], tcpLinks) << "every TCP link's socket, the cell's included";
    sweep::expectNoLeakReported();
}

// The sweep itself: a path that forgets a block when its second allocation
// fails, and one that returns the wrong result, are both reported.
void* forgottenBlock = nullptr;

int leakyPath() {
    void* first = platformOps().allocate(16);
    if (!first) return PLC_SYSTEM_ERROR;
    void* second = platformOps().allocate(16);
    if (!second) {
        forgottenBlock = first;  // the fault under test; released by the test afterwards
        return PLC_SYSTEM_ERROR;
    }
    platformOps().release(second);
    platformOps().release(first);
    return PLC_OK;
}

int pathWithAWrongResult() {
    void* block = platformOps().allocate(8);
    if (!block) return PLC_FAILED;  // documented as PLC_SYSTEM_ERROR
    platformOps().release(block);
    return PLC_OK;
}

void sweepLeakyPath() {
    fault_sweep::Injector injector;
    fault_sweep::Scenario scenario;
    scenario.name = "leaky path";
    scenario.act = leakyPath;
    EXPECT_EQ(fault_sweep::runSweep(injector, scenario).injectionPoints, 2);
}

void sweepPathWithAWrongResult() {
    fault_sweep::Injector injector;
    ExpectedResults expected{PLC_OK, {{Call::Allocate, PLC_SYSTEM_ERROR}}, {}};
    fault_sweep::Scenario scenario;
    scenario.name = "wrong result";
    scenario.act = pathWithAWrongResult;
    scenario.verify = [&](const Fault* fault, int result) { fault_sweep::expectResult(expected, fault, result); };
    fault_sweep::runSweep(injector, scenario);
}

TEST(SweepHarness, ReportsALeakOnOneFailurePathAndAWrongResult) {
    EXPECT_NONFATAL_FAILURE(sweepLeakyPath(), "left held: 1 heap blocks (16 bytes)");
    ASSERT_NE(forgottenBlock, nullptr);
    platformOps().release(forgottenBlock);
    EXPECT_NONFATAL_FAILURE(sweepPathWithAWrongResult(), "call 1 failed: allocate #1");
}

}  // namespace
