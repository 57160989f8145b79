// Runs the quelvoctl command against an in-process simulator.
#pragma once

#include <string>
#include <vector>

#include "test_process.h"

struct ToolRun {
    int exitCode;
    std::string output;  // what was captured, carriage returns removed
};

// Next to the suite, where the loader finds the library too.
inline std::string quelvoctlPath() {
    std::string self = testproc::executablePath();
    size_t slash = self.find_last_of("/\\");
    return self.substr(0, slash + 1) + QUELVOCTL_NAME;
}

// errorPath: as testproc::runProgram's, empty for standard error beside standard output.
inline ToolRun runQuelvoctlWith(const std::vector<std::string>& arguments, const std::string& errorPath) {
    std::vector<std::string> argv{quelvoctlPath()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ToolRun run;
    std::string raw;
    run.exitCode = testproc::runProgram(argv, &raw, errorPath);
    for (char c : raw) {
        if (c != '\r') run.output += c;
    }
    return run;
}

// The arguments as one text, split at its blanks; standard output and standard error.
inline ToolRun runQuelvoctl(const std::string& arguments) { return runQuelvoctlWith(testproc::words(arguments), ""); }

// Standard output alone, as a script reads it.
inline ToolRun runQuelvoctlStdout(const std::string& arguments) {
    return runQuelvoctlWith(testproc::words(arguments), testproc::nullDevice());
}
