// Test-side process helpers on Windows. Children start through CreateProcess
// with pipes, not through cmd.exe (_popen): under load Wine's cmd.exe now and
// then fails to find the program it was given, and the program never runs.
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

#include <mutex>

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

// One argument as the C runtime's command-line parser reads it back: quoted
// when it is empty or holds a blank or a quote; a quote escaped, and the
// backslashes before a quote (or before the closing quote) doubled.
std::string quotedForCommandLine(const std::string& argument) {
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos) return argument;
    std::string quoted = "\"";
    size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, '\\');
    return quoted + "\"";
}

struct OwnedHandle {
    HANDLE handle = INVALID_HANDLE_VALUE;
    ~OwnedHandle() { close(); }
    void close() {
        if (handle != INVALID_HANDLE_VALUE && handle != nullptr) CloseHandle(handle);
        handle = INVALID_HANDLE_VALUE;
    }
};

// A child inherits every inheritable handle that exists when it is created:
// one start at a time, so that no child keeps another's pipe open.
std::mutex& startLock() {
    static std::mutex lock;
    return lock;
}

// Starts the program with its standard handles; false when CreateProcess fails.
bool start(const std::vector<std::string>& argv, const std::string& errorPath, OwnedHandle* outputRead,
           PROCESS_INFORMATION* process) {
    std::string line;
    for (const std::string& a : argv) line += (line.empty() ? "" : " ") + quotedForCommandLine(a);
    std::lock_guard<std::mutex> hold(startLock());
    SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
    OwnedHandle outputWrite, input, error;
    if (!CreatePipe(&outputRead->handle, &outputWrite.handle, &inherited, 0)) return false;
    SetHandleInformation(outputRead->handle, HANDLE_FLAG_INHERIT, 0);
    input.handle = CreateFileA(nullDevice(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                               OPEN_EXISTING, 0, nullptr);
    if (!errorPath.empty()) {
        error.handle = CreateFileA(errorPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                                   errorPath == nullDevice() ? OPEN_EXISTING : CREATE_ALWAYS, 0, nullptr);
        if (error.handle == INVALID_HANDLE_VALUE) return false;
    }
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input.handle;
    startup.hStdOutput = outputWrite.handle;
    startup.hStdError = errorPath.empty() ? outputWrite.handle : error.handle;
    return CreateProcessA(nullptr, &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, process) != 0;
}

}  // namespace

int runProgram(const std::vector<std::string>& argv, std::string* output, const std::string& errorPath) {
    if (argv.empty()) return -1;
    fflush(nullptr);
    OwnedHandle outputRead;
    PROCESS_INFORMATION process = {};
    // Under load Wine now and then fails to start a program at all: nothing of
    // it ran, so it is started again, at most three times in all.
    bool started = false;
    for (int attempt = 0; attempt < 3 && !started; ++attempt) {
        outputRead.close();
        started = start(argv, errorPath, &outputRead, &process);
        if (!started) {
            bool again = attempt < 2;
            fprintf(stderr, "testproc: CreateProcess of %s failed with error %lu%s\n", argv[0].c_str(), GetLastError(),
                    again ? "; starting it again" : "");
            if (again) Sleep(100);
        }
    }
    if (!started) return -1;
    char chunk[4096];
    DWORD n = 0;
    while (ReadFile(outputRead.handle, chunk, sizeof chunk, &n, nullptr) && n > 0) output->append(chunk, n);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    bool known = GetExitCodeProcess(process.hProcess, &code) != 0;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return known ? static_cast<int>(code) : -1;
}

double cpuSecondsOf(long) { return -1; }

const char* nullDevice() { return "NUL"; }

void setEnvironment(const std::string& name, const std::string& value) { _putenv_s(name.c_str(), value.c_str()); }

}  // namespace testproc
