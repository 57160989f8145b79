// Clock, local time, file attributes, paths and directories of the posix
// backend, with the results the core expects from their Win32 counterparts.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include "platform_backend.h"

namespace {

const uint64_t kIntervalsPerSecond = 10000000ull;
const uint64_t kIntervalsBefore1970 = 116444736000000000ull;
const size_t kFullPathLimit = 260;  // what _fullpath is given

uint64_t posixSystemTimeAsFileTime() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return kIntervalsBefore1970 + static_cast<uint64_t>(now.tv_sec) * kIntervalsPerSecond +
           static_cast<uint64_t>(now.tv_nsec) / 100u;
}

}  // namespace

bool backendLocalTime(int64_t secondsSince1970, struct tm* parts) {
    time_t seconds = static_cast<time_t>(secondsSince1970);
    return localtime_r(&seconds, parts) != nullptr;
}

namespace {

uint32_t posixFileAttributes(const char* path) {
    struct stat info;
    if (!path || stat(path, &info) != 0) {
        // What GetFileAttributesA would leave behind.
        uint32_t code = path ? win32ErrorFromErrno(errno, PLATFORM_ERROR_GEN_FAILURE)
                             : static_cast<uint32_t>(PLATFORM_ERROR_INVALID_PARAMETER);
        platformOps().setLastSystemError(code);
        return PLATFORM_INVALID_FILE_ATTRIBUTES;
    }
    // Only the directory bit matters to the log; anything else reads as a plain file.
    return S_ISDIR(info.st_mode) ? PLATFORM_FILE_ATTRIBUTE_DIRECTORY : 0x80u;
}

// Like _fullpath: an absolute path whether or not the file exists.
char* posixFullPath(const char* path, int* errnoOut) {
    int ignored = 0;
    if (!errnoOut) errnoOut = &ignored;
    if (!path) {
        *errnoOut = EINVAL;
        return nullptr;
    }
    char working[kFullPathLimit];
    working[0] = 0;
    if (path[0] != '/') {
        if (!getcwd(working, sizeof working)) {
            *errnoOut = errno == ERANGE ? ERANGE : errno;
            return nullptr;
        }
    }
    size_t base = strlen(working);
    bool needsSeparator = base > 0 && working[base - 1] != '/';
    size_t total = base + (needsSeparator ? 1 : 0) + strlen(path);
    if (total >= kFullPathLimit) {
        *errnoOut = ERANGE;
        return nullptr;
    }
    char* result = static_cast<char*>(platformOps().allocate(total + 1));
    if (!result) {
        *errnoOut = ENOMEM;
        return nullptr;
    }
    memcpy(result, working, base);
    if (needsSeparator) result[base++] = '/';
    memcpy(result + base, path, strlen(path) + 1);
    return result;
}

int posixMakeDirectory(const char* path) {
    if (!path) return EINVAL;
    if (mkdir(path, 0777) != 0) return errno;
    return 0;
}

}  // namespace

int64_t posixSteadyClockMs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void fillClockAndFileOps(PlatformOps& ops) {
    ops.systemTimeAsFileTime = posixSystemTimeAsFileTime;
    ops.steadyClockMs = posixSteadyClockMs;
    ops.fileAttributes = posixFileAttributes;
    ops.fullPath = posixFullPath;
    ops.makeDirectory = posixMakeDirectory;
}
