// Runs the quelvoctl command against an in-process simulator.
#pragma once

#include <string>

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

inline ToolRun runQuelvoctlRedirected(const std::string& arguments, const char* errorRedirection) {
    ToolRun run;
    std::string raw;
    run.exitCode =
        testproc::runCommand(testproc::quoteArgument(quelvoctlPath()) + " " + arguments + " " + errorRedirection, &raw);
    for (char c : raw) {
        if (c != '\r') run.output += c;
    }
    return run;
}

inline ToolRun runQuelvoctl(const std::string& arguments) { return runQuelvoctlRedirected(arguments, "2>&1"); }

// Standard output alone, as a script reads it.
inline ToolRun runQuelvoctlStdout(const std::string& arguments) {
#ifdef _WIN32
    return runQuelvoctlRedirected(arguments, "2>NUL");
#else
    return runQuelvoctlRedirected(arguments, "2>/dev/null");
#endif
}
