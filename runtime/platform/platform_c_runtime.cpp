// What the C runtime gives both systems alike: the heap, the console, the
// local time's fields and the log file through C streams.
#include <stdio.h>
#include <stdlib.h>

#include "platform_backend.h"

namespace {

// Requests the 32-bit target could never satisfy fail on every system.
const size_t kLargestRequest = 0xFFFFFFFEu;

// The zero fill comes from calloc. A size of 0 is asked for as 1 byte, so a null result means
// failure and not an empty request.
void* crtAllocate(size_t size) {
    if (size > kLargestRequest) return nullptr;
    return calloc(1, size == 0 ? 1 : size);
}

// A refused size returns before block is touched, so the caller still owns it. Size 0 becomes 1
// because realloc with 0 may free the block and return null, which would look like a failure that
// kept it. Bytes gained by growing are not zeroed.
void* crtReallocate(void* block, size_t size) {
    if (size > kLargestRequest) return nullptr;
    return realloc(block, size == 0 ? 1 : size);
}

void crtRelease(void* block) { free(block); }

void crtConsoleWrite(const char* text) { fputs(text, stdout); }
void crtConsoleFlush() { fflush(stdout); }
void crtErrorWrite(const char* text) { fputs(text, stderr); }

int crtLocalTime(int64_t secondsSince1970, PlatformLocalTime* out) {
    if (!out) return -1;
    struct tm parts;
    if (!backendLocalTime(secondsSince1970, &parts)) return -1;
    // struct tm counts years from 1900 and months from 0: tm_year 124 with tm_mon 0 becomes year
    // 2024, month 1.
    out->year = parts.tm_year + 1900;
    out->month = parts.tm_mon + 1;
    out->day = parts.tm_mday;
    out->hour = parts.tm_hour;
    out->minute = parts.tm_min;
    out->second = parts.tm_sec;
    return 0;
}

PlatformFile streamFileOpenAppend(const char* path) {
    if (!path) return nullptr;
    return fopen(path, "a");
}

int streamFileWrite(PlatformFile file, const char* text) {
    if (!file || !text) return -1;
    return fputs(text, static_cast<FILE*>(file)) < 0 ? -1 : 0;
}

int streamFileFlush(PlatformFile file) {
    // fflush(NULL) would flush every open output stream, so null is turned away first.
    if (!file) return -1;
    return fflush(static_cast<FILE*>(file)) == 0 ? 0 : -1;
}

int streamFileClose(PlatformFile file) {
    if (!file) return -1;
    // The stream is gone even when fclose fails, so file must not be used or closed again after
    // -1.
    return fclose(static_cast<FILE*>(file)) == 0 ? 0 : -1;
}

}  // namespace

void fillCRuntimeOps(PlatformOps& ops) {
    ops.allocate = crtAllocate;
    ops.reallocate = crtReallocate;
    ops.release = crtRelease;
    ops.consoleWrite = crtConsoleWrite;
    ops.consoleFlush = crtConsoleFlush;
    ops.errorWrite = crtErrorWrite;
    ops.localTime = crtLocalTime;
    ops.fileOpenAppend = streamFileOpenAppend;
    ops.fileWrite = streamFileWrite;
    ops.fileFlush = streamFileFlush;
    ops.fileClose = streamFileClose;
}
