// The diagnostic log: daily file plus standard output, and the frame trace
// of failed exchanges.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include "../include/quelvo.h"
#include "platform/platform.h"

const int LOG_DIRECTORY_SIZE = 260;

struct LogState {
    PlatformLock logLock;
    int logReady;
    char logDirectory[LOG_DIRECTORY_SIZE];
    int logDirectoryEnsured;
    PlatformFile logFile;
    int32_t logFileDay;
};

extern LogState logState;

extern const char* const kLogDirectoryName;  // "quelvo_log"
// Locks the log sets up at load, before any other of the library's: logLock,
// then those of its writers. Without every one of them the log drops its lines.
extern const int kLogLockCount;

// Set up at attach and reset at detach by the lifecycle.
void setUpLogState();
void resetLogState();

void logMessage(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
void writeLogLine(const char* format, va_list args);
int ensureLogDirectory();

// A family's pair of trace lines.
struct TraceLines {
    const char* sendLine;     // "... send: %s, time: %s"
    const char* receiveLine;  // "... recv: %s, res: %d"
};
// The two trace lines of a family, from its name in the log: "<name> send: ..." and "<name> recv: ...".
#define QUELVO_TRACE_LINES(logName) \
    { logName " send: %s, time: %s", logName " recv: %s, res: %d" }

void traceExchange(const TraceLines& lines, PlcResult result, const uint8_t* request, int requestLength,
                   int64_t requestInstant, const uint8_t* answer, int answerLength);
