// The mitsubishiPlc_ exports: open (with the ENQ handshake) and close through
// the shared registry mechanism, and the operations as FX frames.
#include "fx_frames.h"
#include "fx_link.h"
#include "fx_serial.h"
#include "registry.h"
#include "tcp_link.h"
#include "transport.h"

namespace {

const uint32_t kHighestBit = 255;
const uint32_t kHighestValue = 65535;

CloseOutcome closeLinkObject(void* record) {
    FxLink* link = static_cast<FxLink*>(record);
    if (link->kind == LINK_SERIAL) {
        if (link->port == nullptr || link->port == PLATFORM_INVALID_HANDLE) return {PLC_SYSTEM_ERROR, false};
        if (releaseSerialPort(link->port)) return {PLC_OK, true};
        return {PLC_SYSTEM_ERROR, failedSerialCloseReleased()};
    }
    if (link->kind == LINK_TCP) return closeLinkSocket<FxLink>(record);
    return {PLC_OK, true};
}

// Wakes the exchanges that wait on the link, so that the close need not wait
// for their deadline; the threads waiting for a turn go first, as on a socket.
void wakeFxLinkWaiters(void* record) {
    FxLink* link = static_cast<FxLink*>(record);
    if (link->kind == LINK_TCP) wakeSocketLinkWaiters<FxLink>(record);
    if (link->kind == LINK_SERIAL) {
        linkLockEndWaits(&link->lock);
        platformOps().serialInterrupt(link->port);
    }
}

// A serial text opens its port, any other text a TCP connection.
PlcResult setUpFxObject(const char* address, LinkObject* object) {
    if (!isSerialAddress(address)) return connectLinkObject(address, object);
    char name[kHostTextSize];
    int32_t baudRate = 0;
    if (!parseSerialAddress(address, name, &baudRate)) return PLC_INVALID_ARGUMENT;
    object->kind = LINK_SERIAL;
    object->sock = 0;
    return openSerialPort(name, baudRate, &object->port);
}

void releaseFxObject(const LinkObject& object) {
    if (object.kind == LINK_SERIAL) {
        releaseSerialPort(object.port);
    } else {
        releaseTcpObject(object);
    }
}

PlcResult exchangeControl(FxLink* link, const uint8_t* request, int32_t length) {
    uint8_t answer[kFxControlAnswerSize] = {};
    return fxExchange(link, request, length, answer, kFxControlAnswerSize);
}

// The family's greeting: ENQ, answered by ACK.
PlcResult greetFxLink(FxLink* link) {
    const uint8_t enq = kFxEnq;
    return exchangeControl(link, &enq, 1);
}

}  // namespace

// How a link of this family is closed, woken and torn down.
const LinkCloser kFxCloser = {closeLinkObject, wakeFxLinkWaiters, destroyLinkLock<FxLink>};

// Unlike the TCP-only families, a serial text is a link of this family, and
// the new link is greeted once it is listed: a failed greeting closes it again
// and is the open's result, with the handle out unwritten.
const LinkOpening<FxLink> kFxOpening = {&fxRegistry, setUpFxObject, releaseFxObject, greetFxLink, &kFxCloser};

PlcResult openFxLink(PlcHandle* handle, const char* address, LinkRef* held) {
    return openLink(kFxOpening, handle, address, held);
}

extern "C" PlcResult QUELVO_CALL mitsubishiPlc_open(PlcHandle* handle, const char* address) {
    return openFxLink(handle, address, nullptr);
}

extern "C" PlcResult QUELVO_CALL mitsubishiPlc_close(PlcHandle handle) {
    return closeLink(&fxRegistry, handle, kFxCloser);
}

// The bit, and setD's value, are compared unsigned: a negative one is out of range too.
extern "C" PlcResult QUELVO_CALL mitsubishiPlc_setM(PlcHandle handle, int32_t bit, int32_t value) {
    return withLink<FxLink>(&fxRegistry, handle, [&](FxLink* link) -> PlcResult {
        if (static_cast<uint32_t>(bit) > kHighestBit) return PLC_OUT_OF_RANGE;
        uint8_t request[kFxForceRequestSize];
        buildFxForceRequest(request, fxStartByte(link->kind), static_cast<uint32_t>(bit), value != 0);
        return exchangeControl(link, request, kFxForceRequestSize);
    });
}

extern "C" PlcResult QUELVO_CALL mitsubishiPlc_getM(PlcHandle handle, char* text) {
    if (!text) return PLC_INVALID_ARGUMENT;
    return withLink<FxLink>(&fxRegistry, handle, [&](FxLink* link) -> PlcResult {
        // Emptied after the look-up, as on the FX5U: a bad handle leaves the text as it was.
        text[0] = 0;
        uint8_t request[kFxReadRequestSize];
        buildFxReadMRequest(request, fxStartByte(link->kind));
        uint8_t answer[kFxMBlockAnswerSize] = {};
        PlcResult result = fxExchange(link, request, kFxReadRequestSize, answer, kFxMBlockAnswerSize);
        if (result != PLC_OK) return result;
        decodeFxMBlock(answer, text);
        return PLC_OK;
    });
}

extern "C" PlcResult QUELVO_CALL mitsubishiPlc_setD(PlcHandle handle, int32_t reg, int32_t value) {
    return withLink<FxLink>(&fxRegistry, handle, [&](FxLink* link) -> PlcResult {
        if (static_cast<uint32_t>(value) > kHighestValue) return PLC_OUT_OF_RANGE;
        uint16_t deviceAddress = 0;
        if (!fxRegisterAddress(reg, &deviceAddress)) return PLC_OUT_OF_RANGE;
        uint8_t request[kFxWriteRequestSize];
        buildFxWriteDRequest(request, fxStartByte(link->kind), deviceAddress, static_cast<uint16_t>(value));
        return exchangeControl(link, request, kFxWriteRequestSize);
    });
}

extern "C" PlcResult QUELVO_CALL mitsubishiPlc_getD(PlcHandle handle, int32_t reg, int32_t* value) {
    if (!value) return PLC_INVALID_ARGUMENT;
    // The register is tested after the look-up, unlike the FX5U's.
    return withLink<FxLink>(&fxRegistry, handle, [&](FxLink* link) -> PlcResult {
        uint16_t deviceAddress = 0;
        if (!fxRegisterAddress(reg, &deviceAddress)) return PLC_OUT_OF_RANGE;
        uint8_t request[kFxReadRequestSize];
        buildFxReadDRequest(request, fxStartByte(link->kind), deviceAddress);
        uint8_t answer[kFxRegisterAnswerSize] = {};
        // Data that is not hexadecimal is a bad answer, traced like the others.
        PlcResult result =
            fxExchange(link, request, kFxReadRequestSize, answer, kFxRegisterAnswerSize, [](const uint8_t* data) {
                int32_t ignored = 0;
                return decodeFxRegister(data, &ignored);
            });
        if (result != PLC_OK) return result;
        int32_t decoded = 0;
        decodeFxRegister(answer, &decoded);
        *value = decoded;
        return PLC_OK;
    });
}

extern "C" PlcResult QUELVO_CALL mitsubishiPlc_sendString(PlcHandle handle, const char* text) {
    return sendHexText(&fxRegistry, handle, text, exchangeControl);
}

extern "C" PlcResult QUELVO_CALL mitsubishiPlc_sendBytes(PlcHandle handle, const uint8_t* bytes, int32_t length) {
    return sendRawBytes(&fxRegistry, handle, bytes, length, exchangeControl);
}
