// A Siemens link: its record, the family's registry, its one exchange, how
// it is closed and opened, and the cell's two operations of its own.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "link_lock.h"
#include "log.h"
#include "registry.h"

// A siemensPlc_ link.
struct SiemensLink {
    int32_t handle;
    PlatformSocket sock;
    int32_t kind;
    char address[LINK_ADDRESS_SIZE];
    LinkLock lock;
    LinkUse use;
};

// The status text getM gives: status bytes 1 and 2, each least significant
// bit first.
const size_t kSiemensStatusTextLength = 16;

// The family's links and its trace lines.
extern HandleRegistry siemensRegistry;
extern const TraceLines kSiemensTraceLines;

// Runs one request/answer exchange on the link under its lock. The answer
// buffer holds at least `expected` bytes and is zeroed by the caller.
PlcResult siemensExchange(SiemensLink* link, const uint8_t* request, int length, uint8_t* answer, int expected);

// How a link of this family is closed, woken and torn down (the cell uses it too).
extern const LinkCloser kSiemensCloser;

// The family's open; with `held`, the new link comes back held (the cell's
// open uses it to close exactly the link it opened).
PlcResult openSiemensLink(PlcHandle* handle, const char* address, LinkRef* held);

// The cell's view of the M-bit write: the request names the bit only, so the value does not reach the PLC.
PlcResult QUELVO_CALL siemensCellSetM(PlcHandle handle, int32_t bit, int32_t value);
// The cell's test mode: the Siemens program switches it with two command bits of its own.
PlcResult QUELVO_CALL siemensCellSetTestMode(PlcHandle handle, int32_t on);
