// Load and unload of the real shared library in a child process: the console
// lines, their order, and the socket start-up failure path.
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "test_paths.h"
#include "test_process.h"

namespace {

const char* const kInitLines = "mitsubishiPlc_init\nmitsubishiFX5UPlc_init\nsiemensPlc_init\nquelvoPlc_init\n";
const char* const kFreeLines = "mitsubishiPlc_free\nmitsubishiFX5UPlc_free\nsiemensPlc_free\nquelvoPlc_free\n";

std::string faultLibraryPath() {
#if defined(_WIN32)
    return QUELVO_FAULT_LIBRARY_NAME;
#else
    return QUELVO_FAULT_LIBRARY_PATH;
#endif
}

std::string withoutCarriageReturns(std::string text) {
    std::string out;
    for (char c : text) {
        if (c != '\r') out += c;
    }
    return out;
}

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

ChildRun runChild(const std::string& scenario, const std::string& library) {
    std::string errFile = "child-" + scenario + ".err";
    std::string command = testproc::quoteArgument(testproc::executablePath()) + " --child " + scenario + " " +
                          testproc::quoteArgument(library) + " 2>" + errFile;
    ChildRun run;
    run.exitCode = testproc::runCommand(command, &run.out);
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
    EXPECT_EQ(run.out, std::string(kInitLines) + "loaded\n" + kFreeLines + "unloaded\n");
    EXPECT_EQ(run.err, "ERROR: WSAStartup failed, WSA code: 10091\n");
}

TEST(Lifecycle, LoadingTwiceInOneProcessWorksEachTime) {
    ChildRun run = runChild("load-twice", builtLibraryPath());
    EXPECT_EQ(run.exitCode, 0) << run.err;
    std::string once = std::string(kInitLines) + "loaded\n" + kFreeLines + "unloaded\n";
    EXPECT_EQ(run.out, once + once);
}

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

int runScenario(const std::string& scenario, const char* library) {
    if (scenario == "load-unload") return loadAndUnload(library);
    if (scenario == "load-twice") {
        int first = loadAndUnload(library);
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
    ::testing::InitGoogleTest(&argc, argv);
    bool listing = false;
    for (int i = 1; i < argc; ++i) {
        if (strncmp(argv[i], "--gtest_list_tests", 18) == 0) listing = true;
    }
    if (!listing) enterPrivateDirectory("lifecycle");
    return RUN_ALL_TESTS();
}
