// How a backend assembles its PlatformOps table: each backend file fills the
// entries of its own concern.
#pragma once

#include "platform.h"

void fillBaseOps(PlatformOps& ops);    // heap, locks, console, socket start-up
void fillSocketOps(PlatformOps& ops);  // sockets
void fillSerialOps(PlatformOps& ops);  // serial ports
void fillClockAndFileOps(PlatformOps& ops);  // clock, local time, files, directories
