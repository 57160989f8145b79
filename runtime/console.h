// Plain console output of the library: announcements and system error lines.
#pragma once

// Standard output, no flush.
void writeConsoleLine(const char* text);
// "ERROR: %s, WSA code: %d\n" on standard error, with the socket layer's last error.
void writeErrorLine(const char* message);
