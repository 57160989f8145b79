// The diagnostic log: one line at a time to standard output and to the file
// of the local day, and the frame trace of failed exchanges.
#include "log.h"

#include <stdio.h>
#include <string.h>

#include "transport.h"

LogState logState = {};

const char* const kLogDirectoryName = "quelvo_log";

namespace {

const int kFileNameSize = 20;
const int kFilePathSize = 260;
const int kLineTimeSize = 24;
const int kMessageSize = 4096;
const int kTraceTextSize = 256;
const int kTraceBytesShown = (kTraceTextSize - 1) / 2;  // 127: the digits and the NUL fit
const char kTruncatedMark[] = "[TRUNCATED]";
const char kLineFormat[] = "%s DEBUG: %s\n";
const int kLineSize = kLineTimeSize + static_cast<int>(sizeof " DEBUG: ") + kMessageSize + 1;

// "%Y-%m-%d %H:%M:%S" and ".%03d" of the milliseconds.
void formatLineTime(const PlatformLocalTime& local, int64_t milliseconds, char* out) {
    snprintf(out, kLineTimeSize, "%d-%02d-%02d %02d:%02d:%02d.%03d", local.year, local.month, local.day, local.hour,
             local.minute, local.second, static_cast<int>(milliseconds));
}

void formatHex(const uint8_t* bytes, int length, char* out) {
    static const char kDigits[] = "0123456789ABCDEF";
    if (!bytes || length <= 0) return;
    int shown = length < kTraceBytesShown ? length : kTraceBytesShown;
    for (int i = 0; i < shown; ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
    out[2 * shown] = 0;
}

bool isDirectory(uint32_t attributes) {
    return attributes != PLATFORM_INVALID_FILE_ATTRIBUTES && (attributes & PLATFORM_FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// With logLock held. Only a directory ends the checks: a file standing where
// the directory belongs keeps every line looking again.
bool checkLogDirectory() {
    PlatformOps& ops = platformOps();
    uint32_t attributes = ops.fileAttributes(logState.logDirectory);
    if (attributes == PLATFORM_INVALID_FILE_ATTRIBUTES) {
        uint32_t error = ops.lastSystemError();
        if (error != PLATFORM_ERROR_FILE_NOT_FOUND && error != PLATFORM_ERROR_PATH_NOT_FOUND) return false;
    } else if (isDirectory(attributes)) {
        logState.logDirectoryEnsured = 1;
        return true;
    }
    if (ensureLogDirectory() != 0) return false;
    if (!isDirectory(ops.fileAttributes(logState.logDirectory))) return false;
    logState.logDirectoryEnsured = 1;
    return true;
}

// 0 when the directory was made or already exists.
int makeOneDirectory(const char* path) {
    int error = platformOps().makeDirectory(path);
    return error == 0 || error == PLATFORM_EEXIST ? 0 : -1;
}

// With logLock held: the file of the line's day of the month, opened if need be.
void selectLogFile(const PlatformLocalTime& local) {
    PlatformOps& ops = platformOps();
    if (logState.logFile && local.day == logState.logFileDay) return;
    if (logState.logFile) {
        ops.fileClose(logState.logFile);
        logState.logFile = nullptr;
    }
    char name[kFileNameSize];
    char path[kFilePathSize];
    memset(name, 0, sizeof name);
    memset(path, 0, sizeof path);
    snprintf(name, sizeof name, "%d-%02d-%02d.log", local.year, local.month, local.day);
    int length = snprintf(path, sizeof path, "%s%s", logState.logDirectory, name);
    if (length > 0 && length < kFilePathSize) logState.logFile = ops.fileOpenAppend(path);
    logState.logFileDay = local.day;
}

}  // namespace

void setUpLogState() {
    if (!logState.logReady) {
        if (platformOps().lockInit(&logState.logLock) != 0) return;
        logState.logReady = 1;
    }
    memset(logState.logDirectory, 0, sizeof logState.logDirectory);
    size_t n = strlen(kLogDirectoryName);
    memcpy(logState.logDirectory, kLogDirectoryName, n);
    if (logState.logDirectory[n - 1] != PLATFORM_PATH_SEPARATOR) logState.logDirectory[n] = PLATFORM_PATH_SEPARATOR;
    logState.logDirectoryEnsured = 0;
    logState.logFileDay = -1;
}

void resetLogState() {
    if (!logState.logReady) return;
    platformOps().lockEnter(&logState.logLock);
    if (logState.logFile) {
        platformOps().fileClose(logState.logFile);
        logState.logFile = nullptr;
    }
    logState.logDirectoryEnsured = 0;
    logState.logFileDay = -1;
    platformOps().lockLeave(&logState.logLock);
    platformOps().lockDelete(&logState.logLock);
    logState.logReady = 0;
}

int ensureLogDirectory() {
    PlatformOps& ops = platformOps();
    if (logState.logDirectory[0] == 0) return -1;
    int error = 0;
    char* path = ops.fullPath(logState.logDirectory, &error);
    if (!path) {
        if (error != PLATFORM_ENOENT) return -1;
        size_t size = strlen(logState.logDirectory) + 1;
        path = static_cast<char*>(ops.allocate(size));
        if (!path) return -1;
        memcpy(path, logState.logDirectory, size);
    }
    size_t length = strlen(path);
    while (length > 0 && path[length - 1] == PLATFORM_PATH_SEPARATOR) path[--length] = 0;
    // "C:\..." is scanned from its third character, so "C:" is the first part made.
    size_t start = length > 2 && path[1] == ':' ? 2 : 0;
    int result = 0;
    for (size_t i = start; i < length && result == 0; ++i) {
        if (path[i] != PLATFORM_PATH_SEPARATOR) continue;
        // The empty part before the root "/" is nothing to make.
        if (i == 0) continue;
        path[i] = 0;
        result = makeOneDirectory(path);
        path[i] = PLATFORM_PATH_SEPARATOR;
    }
    if (result == 0) result = makeOneDirectory(path);
    ops.release(path);
    return result;
}

void writeLogLine(const char* format, va_list args) {
    if (!logState.logReady) return;
    PlatformOps& ops = platformOps();
    LockGuard guard(&logState.logLock);
    if (!logState.logDirectoryEnsured && !checkLogDirectory()) return;

    int64_t count = readMilliseconds();
    int64_t seconds = count / 1000;
    PlatformLocalTime local;
    if (ops.localTime(seconds, &local) != 0) return;
    selectLogFile(local);
    if (!logState.logFile) return;

    char lineTime[kLineTimeSize];
    memset(lineTime, 0, sizeof lineTime);
    formatLineTime(local, count - seconds * 1000, lineTime);

    char message[kMessageSize];
    memset(message, 0, sizeof message);
    int full = format ? vsnprintf(message, sizeof message, format, args) : 0;
    if (full >= kMessageSize) {
        size_t keep = kMessageSize - sizeof kTruncatedMark;  // 4084 characters, the mark, the NUL
        memcpy(message + keep, kTruncatedMark, sizeof kTruncatedMark);
    }

    char line[kLineSize];
    snprintf(line, sizeof line, kLineFormat, lineTime, message);
    ops.consoleWrite(line);
    ops.fileWrite(logState.logFile, line);
    ops.consoleFlush();
    ops.fileFlush(logState.logFile);
}

void logMessage(const char* format, ...) {
    va_list args;
    va_start(args, format);
    writeLogLine(format, args);
    va_end(args);
}

void traceExchange(const TraceLines& lines, PlcResult result, const uint8_t* request, int requestLength,
                   int64_t requestInstant, const uint8_t* answer, int answerLength) {
    char requestText[kTraceTextSize];
    char answerText[kTraceTextSize];
    char timeText[kLineTimeSize];
    memset(requestText, 0, sizeof requestText);
    memset(answerText, 0, sizeof answerText);
    memset(timeText, 0, sizeof timeText);
    formatHex(request, requestLength, requestText);
    formatHex(answer, answerLength, answerText);

    int64_t seconds = requestInstant / 1000;
    PlatformLocalTime local;
    if (platformOps().localTime(seconds, &local) == 0) formatLineTime(local, requestInstant - seconds * 1000, timeText);

    logMessage(lines.sendLine, requestText, timeText);
    logMessage(lines.receiveLine, answerText, static_cast<int>(result));
}
