// Clock, local time, file attributes, paths and directories of the win32 backend.
#include <direct.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <windows.h>

#include "platform_backend.h"

namespace {

const size_t kFullPathLimit = 260;

uint64_t win32SystemTimeAsFileTime() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

// The performance counter: GetTickCount64 moves in 15.6 ms steps, which
// would end a deadline up to a step early.
// The frequency is fixed at boot: read once, not on every deadline check.
LONGLONG performanceFrequency() {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return frequency.QuadPart;
}

int64_t win32SteadyClockMs() {
    static const LONGLONG frequency = performanceFrequency();
    LARGE_INTEGER count;
    QueryPerformanceCounter(&count);
    return static_cast<int64_t>(count.QuadPart / frequency * 1000 + count.QuadPart % frequency * 1000 / frequency);
}

}  // namespace

bool backendLocalTime(int64_t secondsSince1970, struct tm* parts) {
    __time64_t seconds = static_cast<__time64_t>(secondsSince1970);
    return _localtime64_s(parts, &seconds) == 0;
}

namespace {

// GetLastError tells why, as the core reads it.
uint32_t win32FileAttributes(const char* path) { return GetFileAttributesA(path); }

char* win32FullPath(const char* path, int* errnoOut) {
    int ignored = 0;
    if (!errnoOut) errnoOut = &ignored;
    char resolved[kFullPathLimit];
    errno = 0;
    if (!_fullpath(resolved, path, sizeof resolved)) {
        *errnoOut = errno != 0 ? errno : EINVAL;
        return nullptr;
    }
    size_t length = strlen(resolved);
    char* result = static_cast<char*>(platformOps().allocate(length + 1));
    if (!result) {
        *errnoOut = ENOMEM;
        return nullptr;
    }
    memcpy(result, resolved, length + 1);
    return result;
}

int win32MakeDirectory(const char* path) {
    if (_mkdir(path) != 0) return errno;
    return 0;
}

}  // namespace

void fillClockAndFileOps(PlatformOps& ops) {
    ops.systemTimeAsFileTime = win32SystemTimeAsFileTime;
    ops.steadyClockMs = win32SteadyClockMs;
    ops.fileAttributes = win32FileAttributes;
    ops.fullPath = win32FullPath;
    ops.makeDirectory = win32MakeDirectory;
}
