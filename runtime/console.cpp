// Plain console output of the library.
#include "console.h"

#include <stdio.h>

#include "platform/platform.h"

void writeConsoleLine(const char* text) { platformOps().consoleWrite(text); }

void writeErrorLine(const char* message) {
    // The code is read just before the line is formatted, as the callers expect.
    int code = platformOps().socketLastError();
    char line[320];
    snprintf(line, sizeof line, "ERROR: %s, WSA code: %d\n", message, code);
    platformOps().errorWrite(line);
}
