// The mitsubishiPlc_ exports: open (with the ENQ handshake) and close through
// the shared registry mechanism, and the operations as FX frames.
#include <string.h>

#include <utility>

#include "fx_frames.h"
#include "fx_link.h"
#include "fx_serial.h"
#include "registry.h"
#include "tcp_link.h"
#include "transport.h"

namespace {

// Opens, closes and operates FX links, whether the address names a serial port or a TCP peer.
// Opening builds the port or socket first, then the record, its lock and its registry entry, and
// gives out the handle only once the PLC has acknowledged an ENQ. An operation acquires the link
// by handle, builds a frame whose start byte suits the link's kind, and leaves sending and
// checking to fxExchange. Until the record is registered, openFxLink undoes its own steps on
// failure; from then on closing goes through kFxCloser.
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

// What an open sets up before the record exists.
struct OpenedObject {
    // The kind tells which of the two fields below is in use; setUpLink sets the other to null or
    // 0.
    int32_t kind;
    PlatformHandle port;
    PlatformSocket sock;
};

// For an open that fails before its record is registered. Afterwards the closer does this work,
// and calling both would close the same port or socket twice.
void closeOpenedObject(const OpenedObject& object) {
    if (object.kind == LINK_SERIAL) {
        releaseSerialPort(object.port);
    } else {
        platformOps().socketClose(object.sock);
    }
}

PlcResult setUpLink(const char* address, OpenedObject* object) {
    if (isSerialAddress(address)) {
        char name[kHostTextSize];
        int32_t baudRate = 0;
        // The parser fills both the port name and the baud rate; an address that looks serial but
        // does not parse is refused and not tried as TCP.
        if (!parseSerialAddress(address, name, &baudRate)) return PLC_INVALID_ARGUMENT;
        object->kind = LINK_SERIAL;
        object->sock = 0;
        return openSerialPort(name, baudRate, &object->port);
    }
    object->kind = LINK_TCP;
    object->port = nullptr;
    return setUpTcpLink(address, &object->sock);
}

// For requests answered by a bare acknowledgement. The size must be 1, because checkRequest
// refuses the ENQ of an open with any other expected length.
PlcResult exchangeControl(FxLink* link, const uint8_t* request, int32_t length) {
    uint8_t answer[kFxControlAnswerSize] = {};
    return fxExchange(link, request, length, answer, kFxControlAnswerSize);
}

}  // namespace

// How a link of this family is closed, woken and torn down.
const LinkCloser kFxCloser = {closeLinkObject, wakeFxLinkWaiters, destroyLinkLock<FxLink>};

PlcResult openFxLink(PlcHandle* handle, const char* address, LinkRef* heldOut) {
    // Begun before any port or socket is opened, so the early returns up to setUpLink have nothing
    // to undo here.
    OpenReservation reservation;
    PlcResult result = reservation.begin(&fxRegistry, handle, address);
    if (result != PLC_OK) return result;

    OpenedObject object = {LINK_TCP, nullptr, PLATFORM_INVALID_SOCKET};
    result = setUpLink(address, &object);
    if (result != PLC_OK) return result;

    FxLink* link = static_cast<FxLink*>(allocateRecord(sizeof(FxLink)));
    // From this point to registerHeld, each failure has to give back by hand what the steps before
    // it acquired: the port or socket, then the lock once it is initialised, then the record.
    if (!link) {
        closeOpenedObject(object);
        return PLC_SYSTEM_ERROR;
    }
    link->kind = object.kind;
    link->port = object.port;
    link->sock = object.sock;
    // The handle is made from the port or socket, so it cannot exist before setUpLink has
    // succeeded.
    link->handle = object.kind == LINK_SERIAL ? makeHandle(object.port) : makeHandle(object.sock);
    strcpy(link->address, address);  // begin() refused texts longer than the field
    if (linkLockInit(&link->lock) != 0) {
        closeOpenedObject(object);
        platformOps().release(link);
        return PLC_SYSTEM_ERROR;
    }
    PlcHandle newHandle = link->handle;
    // Registered before the greeting, and held: another thread may find and
    // close it meanwhile, but its record and descriptor stay this open's.
    LinkRef held = reservation.registerHeld(link);
    if (held.status() != PLC_OK) {
        closeOpenedObject(object);
        linkLockDelete(&link->lock);
        platformOps().release(link);
        return PLC_SYSTEM_ERROR;
    }
    const uint8_t enq = kFxEnq;
    // The handshake runs through the normal exchange, so it takes the link's lock and is traced if
    // it fails. Until it succeeds the caller's *handle is not written.
    result = exchangeControl(link, &enq, 1);
    if (result != PLC_OK) {
        // A thread that closed the link meanwhile finishes that close itself.
        closeHeldLink(std::move(held), kFxCloser);
        return result;
    }
    *handle = newHandle;
    // Moving the reference keeps the link held for the caller; otherwise it is dropped when this
    // function returns.
    if (heldOut) *heldOut = std::move(held);
    return PLC_OK;
}

extern "C" PlcResult QUELVO_CALL mitsubishiPlc_open(PlcHandle* handle, const char* address) {
    return openFxLink(handle, address, nullptr);
}

extern "C" PlcResult QUELVO_CALL mitsubishiPlc_close(PlcHandle handle) {
    return closeLink(&fxRegistry, handle, kFxCloser);
}

extern "C" PlcResult QUELVO_CALL mitsubishiPlc_setM(PlcHandle handle, int32_t bit, int32_t value) {
    LinkRef ref = acquireLink(&fxRegistry, handle);
    if (ref.status() != PLC_OK) return ref.status();
    // The cast lets one comparison cover both ends: -1 becomes 4294967295 and is refused.
    if (static_cast<uint32_t>(bit) > kHighestBit) return PLC_OUT_OF_RANGE;
    FxLink* link = ref.as<FxLink>();
    uint8_t request[kFxForceRequestSize];
    // A nonzero value forces the bit on and zero forces it off.
    buildFxForceRequest(request, fxStartByte(link->kind), static_cast<uint32_t>(bit), value != 0);
    return exchangeControl(link, request, kFxForceRequestSize);
}

extern "C" PlcResult QUELVO_CALL mitsubishiPlc_getM(PlcHandle handle, char* text) {
    if (!text) return PLC_INVALID_ARGUMENT;
    LinkRef ref = acquireLink(&fxRegistry, handle);
    if (ref.status() != PLC_OK) return ref.status();
    FxLink* link = ref.as<FxLink>();
    // A failed exchange leaves an empty string. On success decodeFxMBlock writes kFxMTextBits
    // characters and a NUL, so the caller's buffer needs one place more than that.
    text[0] = 0;
    uint8_t request[kFxReadRequestSize];
    buildFxReadMRequest(request, fxStartByte(link->kind));
    uint8_t answer[kFxMBlockAnswerSize] = {};
    PlcResult result = fxExchange(link, request, kFxReadRequestSize, answer, kFxMBlockAnswerSize);
    if (result != PLC_OK) return result;
    decodeFxMBlock(answer, text);
    return PLC_OK;
}

extern "C" PlcResult QUELVO_CALL mitsubishiPlc_setD(PlcHandle handle, int32_t reg, int32_t value) {
    LinkRef ref = acquireLink(&fxRegistry, handle);
    if (ref.status() != PLC_OK) return ref.status();
    if (static_cast<uint32_t>(value) > kHighestValue) return PLC_OUT_OF_RANGE;
    uint16_t deviceAddress = 0;
    // The register range follows from the address: 30719 maps to 0xFFFE and is the last accepted,
    // since 30720 would need 0x10000.
    if (!fxRegisterAddress(reg, &deviceAddress)) return PLC_OUT_OF_RANGE;
    FxLink* link = ref.as<FxLink>();
    uint8_t request[kFxWriteRequestSize];
    buildFxWriteDRequest(request, fxStartByte(link->kind), deviceAddress, static_cast<uint16_t>(value));
    return exchangeControl(link, request, kFxWriteRequestSize);
}

extern "C" PlcResult QUELVO_CALL mitsubishiPlc_getD(PlcHandle handle, int32_t reg, int32_t* value) {
    if (!value) return PLC_INVALID_ARGUMENT;
    LinkRef ref = acquireLink(&fxRegistry, handle);
    if (ref.status() != PLC_OK) return ref.status();
    uint16_t deviceAddress = 0;
    if (!fxRegisterAddress(reg, &deviceAddress)) return PLC_OUT_OF_RANGE;
    FxLink* link = ref.as<FxLink>();
    uint8_t request[kFxReadRequestSize];
    buildFxReadDRequest(request, fxStartByte(link->kind), deviceAddress);
    uint8_t answer[kFxRegisterAnswerSize] = {};
    // Data that is not hexadecimal is a bad answer, traced like the others.
    PlcResult result =
        fxExchange(link, request, kFxReadRequestSize, answer, kFxRegisterAnswerSize, [](const uint8_t* data) {
            // Only the verdict matters at this point; the number is thrown away and decoded again
            // after the exchange.
            int32_t ignored = 0;
            return decodeFxRegister(data, &ignored);
        });
    if (result != PLC_OK) return result;
    int32_t decoded = 0;
    // Cannot fail, because the same bytes passed the same function inside fxExchange.
    decodeFxRegister(answer, &decoded);
    *value = decoded;
    return PLC_OK;
}

extern "C" PlcResult QUELVO_CALL mitsubishiPlc_sendString(PlcHandle handle, const char* text) {
    // The text has to describe a request that is answered by an acknowledgement, as
    // exchangeControl has no room for a data block.
    return sendHexText(&fxRegistry, handle, text, exchangeControl);
}

extern "C" PlcResult QUELVO_CALL mitsubishiPlc_sendBytes(PlcHandle handle, const uint8_t* bytes, int32_t length) {
    return sendRawBytes(&fxRegistry, handle, bytes, length, exchangeControl);
}
