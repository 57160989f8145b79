// The TCP exchange the three families share: set-up, drain, send, answer
// collection under the deadline and error mapping, with the raw sends of
// every family; the clock, address texts and hexadecimal text it uses.
#pragma once

#include <stdint.h>

#include "../include/quelvo.h"
#include "address.h"
#include "clock.h"
#include "hex_text.h"
#include "platform/platform.h"
#include "registry.h"

const int kDrainBufferSize = 256;
const int kDrainMaxReads = 1024;  // 256 KiB of stale input at most per drain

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

// The raw sends of every family: the bytes, or the bytes of a sendString text,
// through the family's exchange on the link that has the handle. The pointer
// and count come before the look-up, the text's own checks after it.
template <class Record>
PlcResult sendRawBytes(HandleRegistry* registry, PlcHandle handle, const uint8_t* bytes, int32_t length,
                       PlcResult (*exchange)(Record*, const uint8_t*, int)) {
    if (!bytes || length < 1) return PLC_INVALID_ARGUMENT;
    return withLink<Record>(registry, handle, [&](Record* link) { return exchange(link, bytes, length); });
}

template <class Record>
PlcResult sendHexText(HandleRegistry* registry, PlcHandle handle, const char* text,
                      PlcResult (*exchange)(Record*, const uint8_t*, int)) {
    if (!text) return PLC_INVALID_ARGUMENT;
    return withLink<Record>(registry, handle, [&](Record* link) {
        HexFrame frame = {};
        PlcResult result = parseHexFrame(text, &frame);
        if (result == PLC_OK) result = exchange(link, frame.bytes, frame.length);
        releaseHexFrame(&frame);
        return result;
    });
}
