// The one exchange of the Siemens family, also used by the cell's test mode.
#pragma once

#include <stdint.h>

#include "registry.h"

// Runs one request/answer exchange on the link under its lock. The answer
// buffer holds at least `expected` bytes and is zeroed by the caller.
PlcResult siemensExchange(SiemensLink* link, const uint8_t* request, int length, uint8_t* answer, int expected);

// How a link of this family is closed, woken and torn down (the cell uses it too).
extern const LinkCloser kSiemensCloser;

// The family's open; with `held`, the new link comes back held (the cell's
// open uses it to close exactly the link it opened).
PlcResult openSiemensLink(PlcHandle* handle, const char* address, LinkRef* held);
