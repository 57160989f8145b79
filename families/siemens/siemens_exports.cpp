// The siemensPlc_ exports: open and close through the shared registry
// mechanism, and the three requests of the command protocol.
#include <string.h>

#include "registry.h"
#include "siemens_exchange.h"
#include "transport.h"

namespace {

const uint8_t kSetMCommand = 0x02;
const uint8_t kStatusCommand = 0x01;
const uint8_t kStatusOperand = 0x03;
const int kEchoAnswerSize = 1;
const int kStatusAnswerSize = 3;  // the command byte, status bytes 1 and 2
const int32_t kHighestBit = 255;
const int kBitsPerByte = 8;

PlcResult closeLinkSocket(void* record) {
    return platformOps().socketClose(static_cast<SiemensLink*>(record)->sock) == 0 ? PLC_OK : PLC_SYSTEM_ERROR;
}

void interruptLinkSocket(void* record) { platformOps().socketShutdown(static_cast<SiemensLink*>(record)->sock); }

void destroyLinkLock(void* record) { platformOps().lockDelete(&static_cast<SiemensLink*>(record)->lock); }


// Raw requests are answered by their first byte alone.
PlcResult exchangeRaw(SiemensLink* link, const uint8_t* bytes, int length) {
    uint8_t answer[kEchoAnswerSize] = {};
    return siemensExchange(link, bytes, length, answer, kEchoAnswerSize);
}

// Status bytes 1 and 2, each least significant bit first, then the NUL.
void writeStatusText(const uint8_t* statusBytes, char* text) {
    for (int k = 0; k < 2; ++k) {
        for (int i = 0; i < kBitsPerByte; ++i) text[k * kBitsPerByte + i] = (statusBytes[k] >> i) & 1 ? '1' : '0';
    }
    text[2 * kBitsPerByte] = 0;
}

}  // namespace

// How a link of this family is closed, woken and torn down.
const LinkCloser kSiemensCloser = {closeLinkSocket, interruptLinkSocket, destroyLinkLock};

extern "C" PlcResult QUELVO_CALL siemensPlc_open(PlcHandle* handle, const char* address) {
    OpenReservation reservation;
    PlcResult result = reservation.begin(&siemensRegistry, handle, address);
    if (result != PLC_OK) return result;
    if (isSerialAddress(address)) return PLC_NOT_SUPPORTED;
    PlatformSocket sock = PLATFORM_INVALID_SOCKET;
    result = setUpTcpLink(address, &sock);
    if (result != PLC_OK) return result;

    SiemensLink* link = static_cast<SiemensLink*>(allocateRecord(sizeof(SiemensLink)));
    if (!link) {
        platformOps().socketClose(sock);
        return PLC_SYSTEM_ERROR;
    }
    link->handle = makeHandle(sock);
    link->sock = sock;
    link->kind = LINK_TCP;
    strcpy(link->address, address);  // fits: begin refused longer texts
    if (platformOps().lockInit(&link->lock) != 0) {
        platformOps().socketClose(sock);
        platformOps().release(link);
        return PLC_SYSTEM_ERROR;
    }
    if (!reservation.registerRecord(link)) {
        platformOps().lockDelete(&link->lock);
        platformOps().socketClose(sock);
        platformOps().release(link);
        return PLC_SYSTEM_ERROR;
    }
    *handle = link->handle;
    return PLC_OK;
}

extern "C" PlcResult QUELVO_CALL siemensPlc_close(PlcHandle handle) {
    return closeLink(&siemensRegistry, handle, kSiemensCloser);
}

extern "C" PlcResult QUELVO_CALL siemensPlc_setM(PlcHandle handle, int32_t bit) {
    LinkRef ref = acquireLink(&siemensRegistry, handle);
    if (ref.status() != PLC_OK) return ref.status();
    if (bit < 0 || bit > kHighestBit) return PLC_OUT_OF_RANGE;
    // The request names the bit only: it carries no value.
    const uint8_t request[2] = {kSetMCommand, static_cast<uint8_t>(bit)};
    uint8_t answer[kEchoAnswerSize] = {};
    return siemensExchange(ref.as<SiemensLink>(), request, 2, answer, kEchoAnswerSize);
}

extern "C" PlcResult QUELVO_CALL siemensPlc_getM(PlcHandle handle, char* text) {
    if (!text) return PLC_INVALID_ARGUMENT;
    text[0] = 0;  // before the lookup, so that every failure leaves it empty
    LinkRef ref = acquireLink(&siemensRegistry, handle);
    if (ref.status() != PLC_OK) return ref.status();
    const uint8_t request[2] = {kStatusCommand, kStatusOperand};
    uint8_t answer[kStatusAnswerSize] = {};
    PlcResult result = siemensExchange(ref.as<SiemensLink>(), request, 2, answer, kStatusAnswerSize);
    if (result != PLC_OK) return result;
    writeStatusText(answer + 1, text);
    return PLC_OK;
}

extern "C" PlcResult QUELVO_CALL siemensPlc_sendString(PlcHandle handle, const char* text) {
    if (!text) return PLC_INVALID_ARGUMENT;
    LinkRef ref = acquireLink(&siemensRegistry, handle);
    if (ref.status() != PLC_OK) return ref.status();
    HexFrame frame = {};
    PlcResult result = parseHexFrame(text, &frame);
    if (result == PLC_OK) result = exchangeRaw(ref.as<SiemensLink>(), frame.bytes, frame.length);
    releaseHexFrame(&frame);
    return result;
}

extern "C" PlcResult QUELVO_CALL siemensPlc_sendBytes(PlcHandle handle, const uint8_t* bytes, int32_t length) {
    if (!bytes || length < 1) return PLC_INVALID_ARGUMENT;
    LinkRef ref = acquireLink(&siemensRegistry, handle);
    if (ref.status() != PLC_OK) return ref.status();
    return exchangeRaw(ref.as<SiemensLink>(), bytes, length);
}
