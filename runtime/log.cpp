// The diagnostic log: one line at a time to standard output and to the file
// of the local day, and the frame trace of failed exchanges.
#include "log.h"

#include <stdio.h>
#include <string.h>

#include "clock.h"
#include "hex_text.h"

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
const char kLevelText[] = " DEBUG: ";  // between the line time and the message: "%s DEBUG: %s\n"
const size_t kLevelLength = sizeof kLevelText - 1;
const size_t kLongestLine = (kLineTimeSize - 1) + kLevelLength + (kMessageSize - 1) + 1;
// Lines wait here, in the order of their line times, until one thread writes
// all that have gathered with one write per output. The two halves take turns:
// one fills under logLock while the other is written out.
const size_t kBatchSize = 64 * 1024;
// The threads whose lines a writer takes out wait for it on gates it holds
// meanwhile, spread over several, so that they wake side by side rather than
// one after another. Two sets: the next writer shuts its set while the one
// before may still hold the other.
const int kGates = 16;

struct LogBatch {
    PlatformLock writeLock;  // held while lines are written out; taken before logLock, never while holding it
    PlatformLock gates[2][kGates];
    char text[2][kBatchSize + 1];
    size_t length[2];
    int filling;          // the half lines are added to, under logLock
    uint32_t appended;    // lines added since load, under logLock
    uint32_t written;     // lines of those on both outputs: written under writeLock, read by anyone
    int writerPending;    // a writer will take out the filling half, under logLock
    uint32_t generation;  // of the pending or last writer: its gate set is generation % 2, under logLock
    int gatesReady;       // how many of the gates were set up
    // The local time of the last line's second, under logLock: lines of one
    // second ask the system once.
    int localValid;
    int64_t localSeconds;
    PlatformLocalTime local;
};

}  // namespace

const int kLogLockCount = 2 + 2 * kGates;

namespace {

static_assert(kLongestLine <= kBatchSize, "the longest line fits a half that was just written out");

LogBatch batch = {};

// "%Y-%m-%d %H:%M:%S" and ".%03d" of the milliseconds.
void formatLineTime(const PlatformLocalTime& local, int64_t milliseconds, char* out) {
    snprintf(out, kLineTimeSize, "%d-%02d-%02d %02d:%02d:%02d.%03d", local.year, local.month, local.day, local.hour,
             local.minute, local.second, static_cast<int>(milliseconds));
}

void formatHex(const uint8_t* bytes, int length, char* out) {
    if (!bytes || length <= 0) return;
    int shown = length < kTraceBytesShown ? length : kTraceBytesShown;
    for (int i = 0; i < shown; ++i) {
        out[2 * i] = kHexDigits[bytes[i] >> 4];
        out[2 * i + 1] = kHexDigits[bytes[i] & 0x0F];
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

// Both outputs, in the order of the line-by-line writer: console, file, then their flushes.
void writeOut(const char* text, PlatformFile file) {
    PlatformOps& ops = platformOps();
    ops.consoleWrite(text);
    ops.fileWrite(file, text);
    ops.consoleFlush();
    ops.fileFlush(file);
}

// With writeLock and logLock held: the lines gathered so far, written out.
void writeGatheredLines() {
    int half = batch.filling;
    if (batch.length[half] > 0) {
        batch.text[half][batch.length[half]] = 0;
        writeOut(batch.text[half], logState.logFile);
        batch.length[half] = 0;
    }
    __atomic_store_n(&batch.written, batch.appended, __ATOMIC_RELEASE);
}

// The message of a line, formatted with no lock held; cut and marked when
// it would not fit. Gives its length.
size_t formatMessage(char* message, const char* format, va_list args) {
    memset(message, 0, kMessageSize);
    int full = format ? vsnprintf(message, kMessageSize, format, args) : 0;
    if (full >= kMessageSize) {
        size_t keep = kMessageSize - sizeof kTruncatedMark;  // 4084 characters, the mark, the NUL
        memcpy(message + keep, kTruncatedMark, sizeof kTruncatedMark);
        return kMessageSize - 1;
    }
    return full > 0 ? static_cast<size_t>(full) : 0;
}

size_t formatLogMessage(char* message, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
size_t formatLogMessage(char* message, const char* format, ...) {
    va_list args;
    va_start(args, format);
    size_t length = formatMessage(message, format, args);
    va_end(args);
    return length;
}

enum AddOutcome { LINE_ADDED, LINE_DROPPED, LINE_NEEDS_WRITER };

// With logLock held: the checks of the line, its time read now (so that
// times rise in the order of the outputs) and the line put behind the others.
// With `mayRotate` clear (writeLock not held), a line that needs another file
// or more room than is left is not added.
AddOutcome addLine(const char* message, size_t messageLength, bool mayRotate) {
    PlatformOps& ops = platformOps();
    if (!logState.logDirectoryEnsured && !checkLogDirectory()) return LINE_DROPPED;

    int64_t count = readMilliseconds();
    int64_t seconds = count / 1000;
    if (!batch.localValid || batch.localSeconds != seconds) {
        batch.localValid = 0;
        if (ops.localTime(seconds, &batch.local) != 0) return LINE_DROPPED;
        batch.localSeconds = seconds;
        batch.localValid = 1;
    }
    const PlatformLocalTime& local = batch.local;
    bool sameFile = logState.logFile && local.day == logState.logFileDay;
    if (!sameFile) {
        // The lines gathered for the file in use go there before it is closed.
        if (!mayRotate) return LINE_NEEDS_WRITER;
        writeGatheredLines();
        selectLogFile(local);
    }
    if (!logState.logFile) return LINE_DROPPED;

    char lineTime[kLineTimeSize];
    memset(lineTime, 0, sizeof lineTime);
    formatLineTime(local, count - seconds * 1000, lineTime);
    size_t timeLength = strlen(lineTime);
    size_t lineLength = timeLength + kLevelLength + messageLength + 1;
    size_t& used = batch.length[batch.filling];
    if (used + lineLength > kBatchSize) {
        if (!mayRotate) return LINE_NEEDS_WRITER;
        writeGatheredLines();
    }
    char* at = batch.text[batch.filling] + used;
    memcpy(at, lineTime, timeLength);
    memcpy(at + timeLength, kLevelText, kLevelLength);
    memcpy(at + timeLength + kLevelLength, message, messageLength);
    at[lineLength - 1] = '\n';
    used += lineLength;
    ++batch.appended;
    return LINE_ADDED;
}

PlatformLock* gateSet(uint32_t generation) { return batch.gates[generation % 2]; }

bool writtenUpTo(uint32_t line) {
    // Line numbers wrap: a line is out once the count written has reached it.
    return static_cast<int32_t>(__atomic_load_n(&batch.written, __ATOMIC_ACQUIRE) - line) >= 0;
}

// With writeLock held: takes out what has gathered and writes it. The writer
// a generation elected (`elected`) also lets the next lines elect the next.
void takeOutAndWrite(bool elected) {
    PlatformOps& ops = platformOps();
    ops.lockEnter(&logState.logLock);
    int half = batch.filling;
    size_t length = batch.length[half];
    PlatformFile file = logState.logFile;  // closed or replaced only under writeLock
    uint32_t upTo = batch.appended;
    batch.filling = 1 - half;
    batch.length[batch.filling] = 0;
    if (elected) batch.writerPending = 0;
    ops.lockLeave(&logState.logLock);
    if (length > 0) {
        batch.text[half][length] = 0;
        writeOut(batch.text[half], file);
    }
    __atomic_store_n(&batch.written, upTo, __ATOMIC_RELEASE);
}

// By the writer a generation elected, with no lock held: shuts the gates of
// the generation, writes what has gathered by the time it has writeLock, and
// opens them. Locks go gates, writeLock, logLock, and never the other way.
void writeAsElected(uint32_t generation) {
    PlatformOps& ops = platformOps();
    PlatformLock* set = gateSet(generation);
    for (int i = 0; i < kGates; ++i) ops.lockEnter(&set[i]);
    {
        LockGuard writing(&batch.writeLock);
        takeOutAndWrite(true);
    }
    for (int i = 0; i < kGates; ++i) ops.lockLeave(&set[i]);
}

// Until line `line`, of the given generation, is out. Its writer holds the
// gate meanwhile, unless the gate was passed before that writer shut it: then
// the line is written under writeLock by whoever gets there first.
void waitForWriter(uint32_t generation, uint32_t line) {
    PlatformOps& ops = platformOps();
    PlatformLock* gate = &gateSet(generation)[line % kGates];
    ops.lockEnter(gate);
    ops.lockLeave(gate);
    if (writtenUpTo(line)) return;
    LockGuard writing(&batch.writeLock);
    if (!writtenUpTo(line)) takeOutAndWrite(false);
}

void deleteBatchLocks() {
    PlatformOps& ops = platformOps();
    for (int i = batch.gatesReady - 1; i >= 0; --i) ops.lockDelete(&batch.gates[i / kGates][i % kGates]);
    batch.gatesReady = 0;
    ops.lockDelete(&batch.writeLock);
}

bool setUpBatch() {
    PlatformOps& ops = platformOps();
    if (ops.lockInit(&batch.writeLock) != 0) return false;
    batch.gatesReady = 0;
    for (int i = 0; i < 2 * kGates; ++i) {
        if (ops.lockInit(&batch.gates[i / kGates][i % kGates]) != 0) {
            deleteBatchLocks();
            return false;
        }
        batch.gatesReady = i + 1;
    }
    batch.length[0] = batch.length[1] = 0;
    batch.filling = 0;
    batch.appended = batch.written = 0;
    batch.writerPending = 0;
    batch.generation = 0;
    batch.localValid = 0;
    return true;
}

}  // namespace

void setUpLogState() {
    if (!logState.logReady) {
        PlatformOps& ops = platformOps();
        if (ops.lockInit(&logState.logLock) != 0) return;
        if (!setUpBatch()) {
            ops.lockDelete(&logState.logLock);
            return;
        }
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
    platformOps().lockEnter(&batch.writeLock);
    platformOps().lockEnter(&logState.logLock);
    writeGatheredLines();
    batch.localValid = 0;
    if (logState.logFile) {
        platformOps().fileClose(logState.logFile);
        logState.logFile = nullptr;
    }
    logState.logDirectoryEnsured = 0;
    logState.logFileDay = -1;
    platformOps().lockLeave(&logState.logLock);
    platformOps().lockLeave(&batch.writeLock);
    platformOps().lockDelete(&logState.logLock);
    deleteBatchLocks();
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

namespace {

// Lines of one caller, formatted with no lock held. Under logLock they get
// their times and their places behind the others; then the first of the
// threads with lines gathered writes them all out, while the others wait on
// its gates. The lines are on both outputs when this returns.
void writeLines(const char* const* messages, const size_t* lengths, int count) {
    int added = 0;
    AddOutcome outcome = LINE_ADDED;
    bool elected = false;
    uint32_t generation = 0;
    uint32_t line = 0;
    {
        LockGuard guard(&logState.logLock);
        for (; added < count; ++added) {
            outcome = addLine(messages[added], lengths[added], false);
            if (outcome != LINE_ADDED) break;
        }
        if (added > 0) {
            // The first thread with lines after a writer took out its own
            // becomes the next writer; the others wait for it.
            line = batch.appended;
            elected = !batch.writerPending;
            if (elected) {
                batch.writerPending = 1;
                ++batch.generation;
            }
            generation = batch.generation;
        }
    }
    if (elected) {
        writeAsElected(generation);
    } else if (added > 0) {
        waitForWriter(generation, line);
    }
    if (outcome != LINE_NEEDS_WRITER) return;
    // Another file, or no room: with both locks, as the one writer.
    LockGuard writing(&batch.writeLock);
    LockGuard guard(&logState.logLock);
    for (; added < count; ++added) {
        if (addLine(messages[added], lengths[added], true) != LINE_ADDED) break;
    }
    writeGatheredLines();
}

}  // namespace

void writeLogLine(const char* format, va_list args) {
    if (!logState.logReady) return;
    char message[kMessageSize];
    const char* messages[1] = {message};
    size_t lengths[1] = {formatMessage(message, format, args)};
    writeLines(messages, lengths, 1);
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

    // The pair goes out as two lines, as logMessage writes them, but takes
    // its places under one hold of logLock and waits for one write.
    if (!logState.logReady) return;
    char sendMessage[kMessageSize];
    char receiveMessage[kMessageSize];
    const char* messages[2] = {sendMessage, receiveMessage};
    size_t lengths[2] = {formatLogMessage(sendMessage, lines.sendLine, requestText, timeText),
                         formatLogMessage(receiveMessage, lines.receiveLine, answerText, static_cast<int>(result))};
    writeLines(messages, lengths, 2);
}
