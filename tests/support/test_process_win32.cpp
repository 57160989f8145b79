// Test-side process helpers on Windows.
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

#include "test_process.h"

namespace testproc {

void* loadLibrary(const std::string& path) { return reinterpret_cast<void*>(LoadLibraryA(path.c_str())); }

void* findSymbol(void* library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

bool unloadLibrary(void* library) { return FreeLibrary(static_cast<HMODULE>(library)) != 0; }

std::string executablePath() {
    char buffer[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, buffer, sizeof buffer);
    return std::string(buffer, n);
}

namespace {

int runCommandOnce(const std::string& command, std::string* output) {
    fflush(nullptr);
    // cmd.exe strips one pair of outer quotes.
    FILE* pipe = _popen(("\"" + command + "\"").c_str(), "rb");
    if (!pipe) return -1;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) output->append(chunk, n);
    return _pclose(pipe);
}

}  // namespace

// Under Wine on a busy machine cmd.exe sometimes cannot be started at all: the
// command never ran, so it is tried again, at most three times.
int runCommand(const std::string& command, std::string* output) {
    int status = -1;
    for (int attempt = 0; attempt < 3; ++attempt) {
        output->clear();
        status = runCommandOnce(command, output);
        if (status != -1 || !output->empty()) break;
    }
    return status;
}

std::string quoteArgument(const std::string& argument) { return "\"" + argument + "\""; }

void setEnvironment(const std::string& name, const std::string& value) { _putenv_s(name.c_str(), value.c_str()); }

double cpuSecondsOf(long) { return -1; }

}  // namespace testproc
