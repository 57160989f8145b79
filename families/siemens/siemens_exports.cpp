// The siemensPlc_ exports: open and close through the shared registry
// mechanism, and the three requests of the command protocol.
#include "registry.h"
#include "siemens_link.h"
#include "tcp_link.h"
#include "transport.h"

namespace {

const uint8_t kSetMCommand = 0x02;
const uint8_t kStatusCommand = 0x01;
const uint8_t kStatusOperand = 0x03;
const uint8_t kTestModeOnBit = 9;
const uint8_t kTestModeOffBit = 8;
const int kEchoAnswerSize = 1;
const int kStatusAnswerSize = 3;  // the command byte, status bytes 1 and 2
const int32_t kHighestBit = 255;
const int kBitsPerByte = 8;

// Raw requests are answered by their first byte alone.
PlcResult exchangeRaw(SiemensLink* link, const uint8_t* bytes, int length) {
    uint8_t answer[kEchoAnswerSize] = {};
    return siemensExchange(link, bytes, length, answer, kEchoAnswerSize);
}

// The request names the bit only: it carries no value.
PlcResult sendSetM(SiemensLink* link, uint8_t bit) {
    const uint8_t request[2] = {kSetMCommand, bit};
    uint8_t answer[kEchoAnswerSize] = {};
    return siemensExchange(link, request, 2, answer, kEchoAnswerSize);
}

// Status bytes 1 and 2, each least significant bit first, then the NUL.
void writeStatusText(const uint8_t* statusBytes, char* text) {
    for (int k = 0; k < 2; ++k) {
        for (int i = 0; i < kBitsPerByte; ++i) text[k * kBitsPerByte + i] = (statusBytes[k] >> i) & 1 ? '1' : '0';
    }
    text[kSiemensStatusTextLength] = 0;
}
static_assert(kSiemensStatusTextLength == size_t{2} * kBitsPerByte,
              "the status text is the bits of status bytes 1 and 2");

}  // namespace

// How a link of this family is closed, woken and torn down.
const LinkCloser kSiemensCloser = tcpLinkCloser<SiemensLink>();

// A serial text is refused before any connection; no greeting.
const LinkOpening<SiemensLink> kSiemensOpening = tcpLinkOpening<SiemensLink>(&siemensRegistry, &kSiemensCloser);

PlcResult openSiemensLink(PlcHandle* handle, const char* address, LinkRef* held) {
    return openLink(kSiemensOpening, handle, address, held);
}

extern "C" PlcResult QUELVO_CALL siemensPlc_open(PlcHandle* handle, const char* address) {
    return openSiemensLink(handle, address, nullptr);
}

extern "C" PlcResult QUELVO_CALL siemensPlc_close(PlcHandle handle) {
    return closeLink(&siemensRegistry, handle, kSiemensCloser);
}

extern "C" PlcResult QUELVO_CALL siemensPlc_setM(PlcHandle handle, int32_t bit) {
    return withLink<SiemensLink>(&siemensRegistry, handle, [&](SiemensLink* link) -> PlcResult {
        if (bit < 0 || bit > kHighestBit) return PLC_OUT_OF_RANGE;
        return sendSetM(link, static_cast<uint8_t>(bit));
    });
}

extern "C" PlcResult QUELVO_CALL siemensPlc_getM(PlcHandle handle, char* text) {
    if (!text) return PLC_INVALID_ARGUMENT;
    // Emptied before the look-up, unlike the Mitsubishi texts: a bad handle leaves it empty.
    text[0] = 0;
    return withLink<SiemensLink>(&siemensRegistry, handle, [&](SiemensLink* link) -> PlcResult {
        const uint8_t request[2] = {kStatusCommand, kStatusOperand};
        uint8_t answer[kStatusAnswerSize] = {};
        PlcResult result = siemensExchange(link, request, 2, answer, kStatusAnswerSize);
        if (result != PLC_OK) return result;
        writeStatusText(answer + 1, text);
        return PLC_OK;
    });
}

extern "C" PlcResult QUELVO_CALL siemensPlc_sendString(PlcHandle handle, const char* text) {
    return sendHexText(&siemensRegistry, handle, text, exchangeRaw);
}

extern "C" PlcResult QUELVO_CALL siemensPlc_sendBytes(PlcHandle handle, const uint8_t* bytes, int32_t length) {
    return sendRawBytes(&siemensRegistry, handle, bytes, length, exchangeRaw);
}

PlcResult QUELVO_CALL siemensCellSetM(PlcHandle handle, int32_t bit, int32_t) { return siemensPlc_setM(handle, bit); }

// Its own look-up in this family's registry, after the cell's.
PlcResult QUELVO_CALL siemensCellSetTestMode(PlcHandle handle, int32_t on) {
    return withLink<SiemensLink>(&siemensRegistry, handle, [&](SiemensLink* link) {
        return sendSetM(link, on != 0 ? kTestModeOnBit : kTestModeOffBit);
    });
}
