// The serial port of an FX link: set-up with the fixed line settings, and release.
#pragma once

#include <stdint.h>

#include "platform/platform.h"
#include "quelvo.h"

const uint32_t kFxSerialQueueBytes = 1024;

// PLC_OK with *port open and configured; PLC_FAILED when the port cannot be
// opened or queued, PLC_SYSTEM_ERROR when it cannot be configured.
PlcResult openSerialPort(const char* name, int32_t baudRate, PlatformHandle* port);
// Purges with all four flags, cancels pending I/O and closes the handle;
// true when the close succeeded.
bool releaseSerialPort(PlatformHandle port);
