// Modbus TCP answers from the input, fed to the FX5U family's exchange and
// decoding. Each step is one export call; its request is answered with the
// step's bytes, and the result, the decoded text or value, the request and
// the trace are checked against a model of the family.
#include <string.h>

#include "harness_support.h"

using namespace fuzzh;
using namespace fuzzwire;

namespace {

const char kAddress[] = "127.0.0.1:502";
// Identifier, protocol and length take two bytes each, the unit one. The function code follows at
// index 7.
const int kHeader = 7;
const int kAnswerSize = 260;
// The length field counts from the unit byte on, so 6 bytes before it plus 254 fill the 260 byte
// buffer exactly.
const int kLargestLength = 254;

// High byte first: 01 F6 gives 502.
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// The length field is 6 because unit, function, address and value follow it. For the reads the
// last field is the number of bits or registers, not a value.
Bytes builtRequest(uint16_t transaction, uint8_t function, uint16_t address, uint16_t value) {
    return {static_cast<uint8_t>(transaction >> 8),
            static_cast<uint8_t>(transaction),
            0,
            0,
            0,
            6,
            1,
            function,
            static_cast<uint8_t>(address >> 8),
            static_cast<uint8_t>(address),
            static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(value)};
}

// A model of the family, written apart from the library: the result of one
// exchange of `request`, and the answer buffer it leaves.
int32_t modelExchange(const Bytes& request, const Answer& answer, uint8_t* buffer) {
    // Cleared before anything can fail, so a short answer leaves zeros behind it. The decoding
    // checks in runStep rely on that.
    memset(buffer, 0, kAnswerSize);
    int32_t result = sendResult(answer, Line::Tcp);
    // -1 means that the send went through and the model goes on to the answer.
    if (result != -1) return result;
    const Bytes& a = answer.bytes;
    // The header is collected alone first, because only its length field tells how much more
    // belongs to the answer.
    result = collectionResult(answer, kHeader, Line::Tcp);
    if (result != PLC_OK) return result;
    // The length counts the unit byte; a frame without a function code is no answer.
    int body = be16(&a[4]) - 1;
    // Length 1 leaves no function code and is refused. Length 254 gives a body of 253 and is the
    // last that fits; 255 is refused before more is collected, which also bounds the copy below.
    if (body < 1 || body + 1 > kLargestLength) return PLC_BAD_RESPONSE;
    // The size asked for counts from the start of the answer, not from the end of the header:
    // length 3 asks for 9 bytes.
    result = collectionResult(answer, kHeader + static_cast<size_t>(body), Line::Tcp);
    if (result != PLC_OK) return result;
    size_t kept = kHeader + static_cast<size_t>(body);
    memcpy(buffer, a.data(), kept);
    // An answer with another identifier belongs to another request. This is tested before the
    // exception, so a foreign exception is a bad response and not PLC_FAILED.
    if (be16(buffer) != be16(request.data())) return PLC_BAD_RESPONSE;
    // An exception repeats the function code with 0x80 added, 0x83 for a read with 0x03. Any other
    // function code passes.
    if (buffer[7] == request[7] + 0x80) return PLC_FAILED;
    return PLC_OK;
}

// The counter is the identifier expected in the next request the library builds.
struct Link {
    PlcHandle handle = -1;
    bool open = false;
    uint16_t counter = 0;
};

void reopen(Link& link) {
    PlcHandle handle = -1;
    expectResult("open", mitsubishiFX5UPlc_open(&handle, kAddress), PLC_OK, Answer());
    // A fresh Link puts the counter back to 0, because the library numbers each newly opened link
    // from 0 again.
    link = Link();
    link.handle = handle;
    link.open = true;
}

// An exchange the link runs with a request it builds.
int32_t checkBuilt(const char* call, Link& link, int32_t got, const CallWatch& watch, const Answer& answer,
                   const Bytes& request, uint8_t* buffer) {
    expectTrue(watch.sent(), call, "sent nothing");
    expectTrue(lastRequest() == request, call, "sent " + hex(lastRequest()) + ", expected " + hex(request));
    // A built request uses up its identifier even when the exchange then fails. The cast wraps
    // 65535 to 0. The caller has to build the expected request before this point, with the old
    // counter.
    link.counter = static_cast<uint16_t>(link.counter + 1);
    int32_t expected = modelExchange(request, answer, buffer);
    expectResult(call, got, expected, answer);
    expectTrace(call, got, watch, true);
    return got;
}

void runStep(Link& link, const Step& step) {
    const Answer& answer = step.answer;
    armAnswer(answer);
    uint8_t buffer[kAnswerSize];
    // Operation 0 closes or reopens the link, 1 to 4 are calls that build their request, 5 and 6
    // send raw frames, and 7 holds the refusals.
    uint8_t op = step.op % 8;
    if (op == 0) {
        // Closes the link, or opens it again.
        if (link.open) {
            expectResult("close", mitsubishiFX5UPlc_close(link.handle), PLC_OK, answer);
            link.open = false;
        } else {
            reopen(link);
        }
        return;
    }
    CallWatch watch;
    if (!link.open) {
        // Every call on a closed handle is refused before anything is sent.
        char text[161] = "x";
        int32_t value = 7;
        int32_t got;
        if (op == 2) {
            got = mitsubishiFX5UPlc_getM(link.handle, text);
        } else if (op == 4) {
            got = mitsubishiFX5UPlc_getD(link.handle, 1, &value);
        } else {
            got = mitsubishiFX5UPlc_setM(link.handle, 1, 1);
        }
        expectResult("call on a closed handle", got, PLC_INVALID_HANDLE, answer);
        expectTrue(!watch.sent() && value == 7, "call on a closed handle", "touched the wire or the value");
        return;
    }
    switch (op) {
        case 1: {
            Bytes request = builtRequest(link.counter, 0x05, step.arg, step.arg & 1 ? 0xFF00 : 0);
            // Passes 2 for on, since any nonzero value has to go out as FF00.
            int32_t got = mitsubishiFX5UPlc_setM(link.handle, step.arg, step.arg & 1 ? 2 : 0);
            checkBuilt("setM", link, got, watch, answer, request, buffer);
            break;
        }
        case 2: {
            Bytes request = builtRequest(link.counter, 0x01, 0, 160);
            char text[161];
            // Filled so that an empty text after a failure can only come from the library.
            memset(text, 'x', sizeof text);
            int32_t got =
                checkBuilt("getM", link, mitsubishiFX5UPlc_getM(link.handle, text), watch, answer, request, buffer);
            if (got != PLC_OK) {
                expectTrue(text[0] == 0, "getM", "text not empty after a failure");
                break;
            }
            for (int i = 0; i < 160; ++i) {
                // The data start at byte 9, behind the function code and the byte count, lowest
                // bit first: character 10 is bit 2 of byte 10. The byte count is not consulted,
                // and bits the answer did not bring read as '0' from the cleared buffer.
                char bit = (buffer[9 + i / 8] >> (i % 8)) & 1 ? '1' : '0';
                expectTrue(text[i] == bit, "getM", "text differs at " + std::to_string(i) + ": " + std::string(text));
            }
            expectTrue(text[160] == 0, "getM", "text not 160 characters");
            break;
        }
        case 3: {
            // Puts the argument into both bytes, so 0x12 writes 0x1212 and 255 reaches 65535.
            uint16_t value = static_cast<uint16_t>(step.arg * 257);
            Bytes request = builtRequest(link.counter, 0x06, step.arg, value);
            checkBuilt("setD", link, mitsubishiFX5UPlc_setD(link.handle, step.arg, value), watch, answer, request,
                       buffer);
            break;
        }
        case 4: {
            Bytes request = builtRequest(link.counter, 0x03, step.arg, 1);
            int32_t value = -7;
            int32_t got = checkBuilt("getD", link, mitsubishiFX5UPlc_getD(link.handle, step.arg, &value), watch, answer,
                                     request, buffer);
            if (got != PLC_OK) {
                expectTrue(value == -7, "getD", "value written after a failure");
                break;
            }
            // The byte count in the answer chooses the reading. With 2, the bytes 01 F6 give 502;
            // with 1, the single byte is the value; any other count gives 65535.
            int32_t expected = buffer[8] == 1 ? buffer[9] : buffer[8] == 2 ? buffer[9] * 256 + buffer[10] : 65535;
            expectTrue(value == expected, "getD",
                       "value " + std::to_string(value) + ", expected " + std::to_string(expected));
            break;
        }
        case 5:
        case 6: {
            // A raw Read Holding Registers frame; its identifier may or may not be the counter's.
            uint16_t transaction = step.arg & 0x80 ? link.counter : step.arg;
            Bytes request = builtRequest(transaction, 0x03, step.arg, 1);
            int32_t got;
            if (op == 5) {
                got = mitsubishiFX5UPlc_sendBytes(link.handle, request.data(), static_cast<int32_t>(request.size()));
            } else {
                // White space before, among and after the digits must be skipped, and the bytes
                // sent must be the same as for sendBytes.
                std::string text = " " + hex(request) + "\r\n";
                text.insert(4, "\t");
                got = mitsubishiFX5UPlc_sendString(link.handle, text.c_str());
            }
            expectTrue(watch.sent() && lastRequest() == request, "raw send", "sent " + hex(lastRequest()));
            // A raw frame moves the counter only when it carries the current identifier. With the
            // counter at 3, a frame numbered 3 makes it 4, and one numbered 9 leaves it at 3.
            if (transaction == link.counter) link.counter = static_cast<uint16_t>(link.counter + 1);
            expectResult("raw send", got, modelExchange(request, answer, buffer), answer);
            expectTrace("raw send", got, watch, true);
            break;
        }
        case 7: {
            // Refused before the exchange: a bit out of range, a frame that fails its self-test.
            expectResult("setM out of range", mitsubishiFX5UPlc_setM(link.handle, 256 + step.arg, 1), PLC_OUT_OF_RANGE,
                         answer);
            Bytes frame = builtRequest(link.counter, 0x03, 0, 1);
            // Cuts the 12 byte frame to between 7 and 11 bytes, so its length field promises more
            // than is there: argument 13 leaves 10.
            frame.resize(7 + step.arg % 5);
            expectResult("sendBytes bad frame",
                         mitsubishiFX5UPlc_sendBytes(link.handle, frame.data(), static_cast<int32_t>(frame.size())),
                         PLC_INVALID_ARGUMENT, answer);
            // One watch spans both refusals. The model's counter is not moved either, so the next
            // built request shows whether a refused call used up an identifier.
            expectTrue(!watch.sent() && watch.logLines() == 0, "refused call", "touched the wire or the log");
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    beginRun();
    Link link;
    reopen(link);
    for (const Step& step : readSteps(data, size)) runStep(link, step);
    if (link.open) expectResult("close", mitsubishiFX5UPlc_close(link.handle), PLC_OK, Answer());
    // The handle has been closed by now, either just above or by a step, so this close must be
    // refused in both cases.
    expectResult("close twice", mitsubishiFX5UPlc_close(link.handle), PLC_INVALID_HANDLE, Answer());
    return 0;
}
