// The main of the suites that link the library's objects: it attaches and
// detaches the library as the loader would, in a directory of its own.
#include <stdlib.h>
#include <time.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lifecycle.h"
#include "test_paths.h"

#if defined(_WIN32)
#include <process.h>
#define QUELVO_GETPID _getpid
#else
#include <unistd.h>
#define QUELVO_GETPID getpid
#endif

int main(int argc, char** argv) {
    ::testing::InitGoogleMock(&argc, argv);
    srand(static_cast<unsigned>(time(nullptr)) ^ static_cast<unsigned>(QUELVO_GETPID()));
    bool listing = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]).rfind("--gtest_list_tests", 0) == 0) listing = true;
    }
    // Listing must print nothing but the tests.
    if (listing) return RUN_ALL_TESTS();
    enterPrivateDirectory("suite");
    libraryAttach();
    int result = RUN_ALL_TESTS();
    libraryDetach();
    return result;
}
