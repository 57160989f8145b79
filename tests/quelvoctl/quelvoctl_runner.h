// Runs the quelvoctl command against an in-process simulator.
#pragma once

#include <string>

#include "test_process.h"

struct ToolRun {
    int exitCode;
    std::string output;  // standard output and standard error, carriage returns removed
};

// Next to the suite, where the loader finds the library too.
inline std::string quelvoctlPath() {
    std::string self = testproc::executablePath();
    size_t slash = self.find_last_of("/\\");
    return self.substr(0, slash + 1) + QUELVOCTL_NAME;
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
