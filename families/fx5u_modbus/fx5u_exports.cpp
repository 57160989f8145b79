// The mitsubishiFX5UPlc_ exports: open and close through the shared registry
// mechanism, and the operations as Modbus requests to unit 1.
#include "fx5u_frames.h"
#include "fx5u_link.h"
#include "registry.h"
#include "tcp_link.h"
#include "transport.h"

namespace {

// Turns the exported calls into Modbus TCP exchanges on a link looked up by its handle. An
// operation acquires the link, tests its arguments, builds a request around the link's current
// transaction identifier and passes it to fx5uExchange, which takes the link's lock, sends and
// checks the answer. The LinkRef stays in scope for the whole operation, so the record is held
// while the exchange uses it. Caller-made frames from sendString and sendBytes reach the same
// exchange through exchangeRaw. Results are decoded only after the exchange returned PLC_OK.
const int32_t kHighestBit = 255;
const int32_t kHighestRegister = 65535;
const int32_t kHighestValue = 65535;
const uint16_t kCoilsRead = kFx5uMTextBits;
const uint16_t kRegistersRead = 1;

// Builds one 12-byte request with the link's current identifier and exchanges it.
PlcResult exchangeBuilt(Fx5uLink* link, uint8_t function, uint16_t address, uint16_t value, uint8_t* answer) {
    uint8_t request[kFx5uRequestSize];
    // The identifier is only read here; fx5uExchange moves the counter on, under the lock and
    // before it sends. With the counter at 7 the request carries 7 and the counter becomes 8;
    // after 65535 it wraps to 0.
    buildFx5uRequest(request, currentTransaction(link), function, address, value);
    int received = 0;
    return fx5uExchange(link, request, kFx5uRequestSize, answer, &received);
}

// Sends the bytes with the transaction identifier they already contain. fx5uExchange refuses them
// if they are shorter than 8 bytes or if their length field is not the length minus 6, so a
// 12-byte request must announce 6. The answer is checked but its data is dropped.
PlcResult exchangeRaw(Fx5uLink* link, const uint8_t* bytes, int length) {
    uint8_t answer[kFx5uAnswerSize] = {};
    int received = 0;
    return fx5uExchange(link, bytes, length, answer, &received);
}

}  // namespace

// How a link of this family is closed, woken and torn down.
const LinkCloser kFx5uCloser = tcpLinkCloser<Fx5uLink>();

// A serial text is refused before any connection; no greeting.
const LinkOpening<Fx5uLink> kFx5uOpening = tcpLinkOpening<Fx5uLink>(&fx5uRegistry, &kFx5uCloser);

PlcResult openFx5uLink(PlcHandle* handle, const char* address, LinkRef* held) {
    return openLink(kFx5uOpening, handle, address, held);
}

extern "C" PlcResult QUELVO_CALL mitsubishiFX5UPlc_open(PlcHandle* handle, const char* address) {
    // The transaction counter starts at zero with the record.
    return openFx5uLink(handle, address, nullptr);
}

extern "C" PlcResult QUELVO_CALL mitsubishiFX5UPlc_close(PlcHandle handle) {
    return closeLink(&fx5uRegistry, handle, kFx5uCloser);
}

extern "C" PlcResult QUELVO_CALL mitsubishiFX5UPlc_setM(PlcHandle handle, int32_t bit, int32_t value) {
    return withLink<Fx5uLink>(&fx5uRegistry, handle, [&](Fx5uLink* link) -> PlcResult {
        if (bit < 0 || bit > kHighestBit) return PLC_OUT_OF_RANGE;
        uint8_t answer[kFx5uAnswerSize] = {};
        return exchangeBuilt(link, FX5U_WRITE_SINGLE_COIL, static_cast<uint16_t>(bit),
                             value != 0 ? kFx5uCoilOn : kFx5uCoilOff, answer);
    });
}

extern "C" PlcResult QUELVO_CALL mitsubishiFX5UPlc_getM(PlcHandle handle, char* text) {
    if (!text) return PLC_INVALID_ARGUMENT;
    return withLink<Fx5uLink>(&fx5uRegistry, handle, [&](Fx5uLink* link) -> PlcResult {
        // Emptied after the look-up, unlike the Siemens text: a bad handle leaves it as it was.
        text[0] = 0;
        uint8_t answer[kFx5uAnswerSize] = {};
        PlcResult result = exchangeBuilt(link, FX5U_READ_COILS, 0, kCoilsRead, answer);
        if (result != PLC_OK) return result;
        decodeMText(answer, text);
        return PLC_OK;
    });
}

extern "C" PlcResult QUELVO_CALL mitsubishiFX5UPlc_setD(PlcHandle handle, int32_t reg, int32_t value) {
    return withLink<Fx5uLink>(&fx5uRegistry, handle, [&](Fx5uLink* link) -> PlcResult {
        if (reg < 0 || reg > kHighestRegister || value < 0 || value > kHighestValue) return PLC_OUT_OF_RANGE;
        uint8_t answer[kFx5uAnswerSize] = {};
        return exchangeBuilt(link, FX5U_WRITE_SINGLE_REGISTER, static_cast<uint16_t>(reg), static_cast<uint16_t>(value),
                             answer);
    });
}

extern "C" PlcResult QUELVO_CALL mitsubishiFX5UPlc_getD(PlcHandle handle, int32_t reg, int32_t* value) {
    if (!value) return PLC_INVALID_ARGUMENT;
    // The one export that tests its range before the look-up.
    if (reg < 0 || reg > kHighestRegister) return PLC_OUT_OF_RANGE;
    return withLink<Fx5uLink>(&fx5uRegistry, handle, [&](Fx5uLink* link) -> PlcResult {
        uint8_t answer[kFx5uAnswerSize] = {};
        PlcResult result =
            exchangeBuilt(link, FX5U_READ_HOLDING_REGISTERS, static_cast<uint16_t>(reg), kRegistersRead, answer);
        if (result != PLC_OK) return result;
        *value = decodeRegisterValue(answer);
        return PLC_OK;
    });
}

extern "C" PlcResult QUELVO_CALL mitsubishiFX5UPlc_sendString(PlcHandle handle, const char* text) {
    return sendHexText(&fx5uRegistry, handle, text, exchangeRaw);
}

extern "C" PlcResult QUELVO_CALL mitsubishiFX5UPlc_sendBytes(PlcHandle handle, const uint8_t* bytes, int32_t length) {
    return sendRawBytes(&fx5uRegistry, handle, bytes, length, exchangeRaw);
}
