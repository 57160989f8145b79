// Paths for the tests: the built library and a private working directory.
#include "test_paths.h"

#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>

#if defined(_WIN32)
#include <process.h>
#define QUELVO_GETPID _getpid
#else
#include <unistd.h>
#define QUELVO_GETPID getpid
#endif

std::string builtLibraryPath() {
#if defined(_WIN32)
    // The suites run next to the DLL under Wine; a Unix path would not load.
    return QUELVO_LIBRARY_NAME;
#else
    return QUELVO_LIBRARY_PATH;
#endif
}

long long processId() { return static_cast<long long>(QUELVO_GETPID()); }

std::string enterPrivateDirectory(const std::string& tag) {
    namespace fs = std::filesystem;
    static int sequence = 0;
    fs::path dir =
        fs::current_path() / ("run-" + tag + "-" + std::to_string(processId()) + "-" +
                              std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 100000) +
                              "-" + std::to_string(++sequence));
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
    fs::current_path(dir);
    return dir.string();
}

std::string currentDirectory() { return std::filesystem::current_path().string(); }
