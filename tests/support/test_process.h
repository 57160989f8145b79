// Test-side process helpers: load a shared library by path, find a symbol,
// name the running executable, run a child and read what it printed.
#pragma once

#include <string>

namespace testproc {

void* loadLibrary(const std::string& path);
void* findSymbol(void* library, const char* name);
bool unloadLibrary(void* library);
std::string executablePath();
// Runs the command line through the shell; stdout goes to *output. Returns the exit code.
int runCommand(const std::string& command, std::string* output);
std::string quoteArgument(const std::string& argument);
// Sets or clears an environment variable of this process (inherited by children).
void setEnvironment(const std::string& name, const std::string& value);
// User and system time the process has used so far, in seconds; -1 when the
// system does not say (Windows, or a process that has gone).
double cpuSecondsOf(long pid);

}  // namespace testproc
