// An FX programming-port link, serial or TCP: its record, the family's
// registry, its one request/answer exchange, how it is closed and opened.
#pragma once

#include <stdint.h>

#include "link_lock.h"
#include "log.h"
#include "registry.h"

// A mitsubishiPlc_ link: FX programming port, serial or TCP.
struct FxLink {
    int32_t handle;
    PlatformHandle port;
    PlatformSocket sock;
    int32_t kind;
    char address[LINK_ADDRESS_SIZE];
    LinkLock lock;
    LinkUse use;
};

// The family's links and its trace lines.
extern HandleRegistry fxRegistry;
extern const TraceLines kFxTraceLines;

// Checks the request, then under the link's lock discards stale input, sends
// it and collects `expectedLength` bytes into `answer` (zeroed by the caller)
// within the deadline, and checks the answer (and its data, with `dataValid`).
// Failures after the check are traced before the lock is released.
PlcResult fxExchange(FxLink* link, const uint8_t* request, int32_t requestLength, uint8_t* answer,
                     int32_t expectedLength, bool (*dataValid)(const uint8_t* answer) = nullptr);

// How a link of this family is closed, woken and torn down (the cell uses it too).
extern const LinkCloser kFxCloser;

// The family's open; with `held`, the new link comes back held (the cell's
// open uses it to close exactly the link it opened).
PlcResult openFxLink(PlcHandle* handle, const char* address, LinkRef* held);
