// Runs the quelvoctl command against an in-process simulator.
#pragma once

#include <string>

#include "test_process.h"

struct ToolRun {
    int exitCode;
    std::string output;  // standard output and standard error, carriage returns removed
};

inline std::string quelvoctlPath() {
#if defined(_WIN32)
    // Next to the suite, where Wine finds the DLL too.
    return QUELVOCTL_NAME;
#else
    return QUELVOCTL_PATH;
#endif
}

inline ToolRun runQuelvoctl(const std::string& arguments) {
    ToolRun run;
    std::string raw;
    run.exitCode = testproc::runCommand(testproc::quoteArgument(quelvoctlPath()) + " " + arguments + " 2>&1", &raw);
    for (char c : raw) {
        if (c != '\r') run.output += c;
    }
    return run;
}
