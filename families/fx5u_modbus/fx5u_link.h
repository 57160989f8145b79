// An FX5U link: its record, the family's registry, its one request/answer
// exchange, how it is closed and how it is opened.
#pragma once

#include <stdint.h>

#include "link_lock.h"
#include "log.h"
#include "registry.h"

// A mitsubishiFX5UPlc_ link: Modbus TCP.
struct Fx5uLink {
    int32_t handle;
    PlatformHandle port;
    PlatformSocket sock;
    int32_t kind;
    char address[LINK_ADDRESS_SIZE];
    LinkLock lock;
    uint16_t transactionCounter;
    LinkUse use;
};

// The family's links and its trace lines.
extern HandleRegistry fx5uRegistry;
extern const TraceLines kFx5uTraceLines;

// The transaction identifier the next built request carries. One indivisible
// read: requests are built outside the link's lock.
uint16_t currentTransaction(const Fx5uLink* link);

// Sends a complete Modbus TCP request and collects its answer into `answer`
// (kFx5uAnswerSize bytes, zeroed by the caller) under the link's lock.
// *received tells how many answer bytes arrived. Failures are traced.
PlcResult fx5uExchange(Fx5uLink* link, const uint8_t* request, int length, uint8_t* answer, int* received);

// How a link of this family is closed, woken and torn down (the cell uses it too).
extern const LinkCloser kFx5uCloser;

// The family's open; with `held`, the new link comes back held (the cell's
// open uses it to close exactly the link it opened).
PlcResult openFx5uLink(PlcHandle* handle, const char* address, LinkRef* held);
