// The transport primitives the three families share: clock, address texts,
// TCP set-up, drain, send, answer collection under the deadline, error
// mapping and hexadecimal text.
#pragma once

#include <stdint.h>

#include "../include/quelvo.h"
#include "platform/platform.h"
#include "registry.h"

// The deadline of every answer, from the end of its send; also the send and
// receive time-outs of a TCP link and the read time-out of a serial port.
const int kAnswerDeadlineMs = QUELVO_ANSWER_DEADLINE_MS;
const int kHostTextSize = 50;
const int kDrainBufferSize = 256;
const int kDrainMaxReads = 1024;  // 256 KiB of stale input at most per drain

struct ClockReading {
    int64_t seconds;  // widened: 32 bits run out in 2038
    int32_t microseconds;
};

int readClock(ClockReading* reading);
// The millisecond count since 1970, -1 when the clock could not be read.
int64_t readMilliseconds();
// The start of a deadline, and what answerTimeLeft measures from it: a clock
// that setting the system time does not move, so that no exchange ends early
// or waits on when the time is set.
int64_t readDeadlineClock();

// The time left of the answer deadline that started at deadlineStart: false
// once it has passed, otherwise *waitMs is how long the next wait may take.
bool answerTimeLeft(int64_t deadlineStart, uint32_t* waitMs);

// A text whose first character is '/', 'C' or 'c' names a serial port.
bool isSerialAddress(const char* address);

PlatformSocket connectTcp(const char* host, uint16_t port);
PlcResult setUpTcpLink(const char* address, PlatformSocket* sock);

int drainSocket(PlatformSocket sock);
int sendRequest(PlatformSocket sock, const uint8_t* request, int length);
int receiveSome(PlatformSocket sock, uint8_t* position, int wanted);
// Collects `wanted` bytes into answer + offset before the deadline that runs
// from deadlineStart; *received counts every answer byte that arrived.
PlcResult collectAnswer(PlatformSocket sock, uint8_t* answer, int offset, int wanted, int64_t deadlineStart,
                        int* received);
// As collectAnswer, but each receive may take up to `capacity` bytes in all:
// an answer that arrived in one piece is read by one receive.
PlcResult collectAnswerUpTo(PlatformSocket sock, uint8_t* answer, int offset, int wanted, int capacity,
                            int64_t deadlineStart, int* received);
// The start of every TCP exchange: drain stale input and send the whole
// request; a short or failed send gives mapLinkError of the link.
PlcResult drainAndSend(PlatformSocket sock, const uint8_t* request, int length);
// drainAndSend, then collect `wanted` answer bytes (up to `capacity` in one
// receive) under the deadline that starts once the request is sent.
// *received counts the answer bytes that arrived.
PlcResult exchangeOverTcp(PlatformSocket sock, const uint8_t* request, int length, uint8_t* answer, int wanted,
                          int capacity, int* received);
PlcResult mapLinkError(int32_t kind);

int hexTextToBytes(const char* text, uint32_t limit, uint8_t* out);

// The bytes of a sendString text; release with releaseHexFrame on every path.
struct HexFrame {
    char* text;
    uint8_t* bytes;
    int length;
};
PlcResult parseHexFrame(const char* text, HexFrame* frame);
void releaseHexFrame(HexFrame* frame);

// The raw sends of every family: the bytes, or the bytes of a sendString text,
// through the family's exchange on the link that has the handle.
template <class Record>
PlcResult sendRawBytes(HandleRegistry* registry, PlcHandle handle, const uint8_t* bytes, int32_t length,
                       PlcResult (*exchange)(Record*, const uint8_t*, int)) {
    if (!bytes || length < 1) return PLC_INVALID_ARGUMENT;
    LinkRef ref = acquireLink(registry, handle);
    if (ref.status() != PLC_OK) return ref.status();
    return exchange(ref.as<Record>(), bytes, length);
}

template <class Record>
PlcResult sendHexText(HandleRegistry* registry, PlcHandle handle, const char* text,
                      PlcResult (*exchange)(Record*, const uint8_t*, int)) {
    if (!text) return PLC_INVALID_ARGUMENT;
    LinkRef ref = acquireLink(registry, handle);
    if (ref.status() != PLC_OK) return ref.status();
    HexFrame frame = {};
    PlcResult result = parseHexFrame(text, &frame);
    if (result == PLC_OK) result = exchange(ref.as<Record>(), frame.bytes, frame.length);
    releaseHexFrame(&frame);
    return result;
}
