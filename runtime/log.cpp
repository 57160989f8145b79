// The diagnostic log.
#include "log.h"

#include <string.h>

LogState logState = {};

void setUpLogState() {
    if (!logState.logReady) {
        if (platformOps().lockInit(&logState.logLock) != 0) return;
        logState.logReady = 1;
    }
    strcpy(logState.logDirectory, "quelvo_log");
    size_t n = strlen(logState.logDirectory);
    if (logState.logDirectory[n - 1] != PLATFORM_PATH_SEPARATOR) {
        logState.logDirectory[n] = PLATFORM_PATH_SEPARATOR;
        logState.logDirectory[n + 1] = 0;
    }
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
