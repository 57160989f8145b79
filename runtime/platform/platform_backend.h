// How a backend assembles its PlatformOps table: each backend file fills the
// entries of its own concern.
#pragma once

#include "platform.h"

void fillBaseOps(PlatformOps& ops);          // heap, locks, console, socket start-up
void fillSocketOps(PlatformOps& ops);        // sockets
void fillSerialOps(PlatformOps& ops);        // serial ports
void fillClockAndFileOps(PlatformOps& ops);  // clock, local time, file attributes, paths, directories
void fillStreamFileOps(PlatformOps& ops);    // the log file through C streams, shared by both backends

#if !defined(_WIN32)
// The one translation of errno into the Win32 numbers the core speaks (the
// socket calls speak Winsock's, in the net backend). `unnamed` is what the
// calling operation's Win32 counterpart reports for a cause without a number here.
uint32_t win32ErrorFromErrno(int code, uint32_t unnamed);
// CLOCK_MONOTONIC in milliseconds: the steady clock of the table, and the
// serial backend's own waits.
int64_t posixSteadyClockMs();
#endif
