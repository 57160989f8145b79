// Test-side process helpers: load a shared library by path, find a symbol,
// name the running executable, run a child and read what it printed.
#pragma once

#include <string>
#include <vector>

namespace testproc {

void* loadLibrary(const std::string& path);
void* findSymbol(void* library, const char* name);
bool unloadLibrary(void* library);
std::string executablePath();

// Runs a program with no shell between: argv[0] names it (a path, or a name
// on the PATH), the rest are its arguments, each passed exactly as it is.
// Standard input reads nothing. What it writes on standard output goes to
// *output, and so does its standard error unless errorPath names a file for
// it (nullDevice() drops it). Returns its exit code; -1 when the system could
// not start it (under Wine, a start that fails is tried twice more).
int runProgram(const std::vector<std::string>& argv, std::string* output, const std::string& errorPath = "");
// "/dev/null" or "NUL", for runProgram's errorPath.
const char* nullDevice();
// A command's arguments written as one text, split at its blanks; a test
// whose argument holds a blank gives the list itself.
inline std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> list;
    size_t at = text.find_first_not_of(' ');
    while (at != std::string::npos) {
        size_t end = text.find(' ', at);
        list.push_back(text.substr(at, end - at));
        at = text.find_first_not_of(' ', end);
    }
    return list;
}

// Sets or clears an environment variable of this process (inherited by children).
void setEnvironment(const std::string& name, const std::string& value);
// User and system time the process has used so far, in seconds; -1 when the
// system does not say (Windows, or a process that has gone).
double cpuSecondsOf(long pid);

#if !defined(_WIN32)
// A shell command line, for the benchmarks' own tools on Linux (strace,
// taskset); stdout goes to *output. Returns the exit code.
int runCommand(const std::string& command, std::string* output);
// An argument quoted for that shell.
std::string quoteArgument(const std::string& argument);
#endif

}  // namespace testproc
