// FX programming-port answers from the input, fed to the family's exchange
// and decoding on a serial link or a TCP link (the first input byte chooses).
// Each step is one export call whose request the peer answers with the
// step's bytes; results, decoded texts and values, requests and traces are
// checked against a model of the family.
#include <stdio.h>
#include <string.h>

#include "harness_support.h"

using namespace fuzzh;
using namespace fuzzwire;

namespace {

const char kTcpAddress[] = "127.0.0.1:5000";
const char kSerialAddress[] = "/dev/ttyFUZZ0:9600";
const uint8_t kEnq = 0x05;
const uint8_t kAck = 0x06;
const uint8_t kStx = 0x02;
const uint8_t kEtx = 0x03;
// STX, 40 characters for 20 bytes of bits, ETX and two checksum characters.
const int kMBlock = 44;
// STX, four characters for one register, ETX and two checksum characters.
const int kRegisterAnswer = 8;

// Only the low byte of the sum counts, in upper case. Switching bit 0 on sums "70008" and ETX to
// 0x102, which gives "02".
std::string sumText(const uint8_t* body, size_t length) {
    unsigned int sum = 0;
    for (size_t i = 0; i < length; ++i) sum += body[i];
    char text[3];
    snprintf(text, sizeof text, "%02X", sum & 0xFF);
    return text;
}

// start, the characters, ETX and the checksum of characters and ETX.
Bytes frame(uint8_t start, const std::string& characters) {
    // The start byte stays outside the sum, so a request has the same checksum on a serial link
    // and on a TCP link.
    Bytes bytes(1, start);
    bytes.insert(bytes.end(), characters.begin(), characters.end());
    bytes.push_back(kEtx);
    std::string sum = sumText(bytes.data() + 1, bytes.size() - 1);
    bytes.insert(bytes.end(), sum.begin(), sum.end());
    return bytes;
}

// Drops all but the low byte, so a caller can pass a whole register value and gets its low half.
std::string hex2(unsigned int value) {
    char text[3];
    snprintf(text, sizeof text, "%02X", value & 0xFF);
    return text;
}

std::string hex4(unsigned int value) {
    char text[5];
    snprintf(text, sizeof text, "%04X", value & 0xFFFF);
    return text;
}

// Deliberately wider than hexadecimal: 'G' is 16 and 'Z' is 35, anything that is no digit or
// letter 255. The getM decoding takes whatever characters a correctly framed answer holds, and the
// model has to give the same bits for them.
int digit(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    return 255;
}

// The strict test, needed for getD, which refuses what digit() would still turn into a number.
bool isHex(uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// A model of the exchange, written apart from the library, with `buffer`
// (44 bytes) as the answer buffer.
int32_t modelExchange(const Answer& answer, int expected, Line line, uint8_t* buffer) {
    memset(buffer, 0, kMBlock);
    int32_t result = sendResult(answer, line);
    if (result != -1) return result;
    // Answers carry no length, so the request decides how many bytes are awaited: 1, 8 or 44.
    result = collectionResult(answer, static_cast<size_t>(expected), line);
    if (result != PLC_OK) return result;
    memcpy(buffer, answer.bytes.data(), static_cast<size_t>(expected));
    // A one byte answer is either ACK or a refusal by the PLC. Any other byte is PLC_FAILED, not a
    // bad response.
    if (expected == 1) return buffer[0] == kAck ? PLC_OK : PLC_FAILED;
    // Covers byte 1 up to and including ETX. For an 8 byte answer those are bytes 1 to 5, with the
    // checksum in 6 and 7.
    std::string sum = sumText(buffer + 1, static_cast<size_t>(expected - 3));
    // The checksum is compared as text, so lower case digits do not match even when their value is
    // right.
    bool framed = buffer[0] == kStx && buffer[expected - 3] == kEtx && buffer[expected - 2] == sum[0] &&
                  buffer[expected - 1] == sum[1];
    return framed ? PLC_OK : PLC_BAD_RESPONSE;
}

struct Link {
    Line line = Line::Tcp;
    PlcHandle handle = -1;
    bool open = false;
    // Requests the library builds start with 0x82 on TCP and with STX on serial. Answers start
    // with STX on both, which is why modelExchange does not ask for this.
    uint8_t start() const { return line == Line::Tcp ? 0x82 : kStx; }
    const char* address() const { return line == Line::Tcp ? kTcpAddress : kSerialAddress; }
};

void expectNothingOpen(const char* call) {
    expectTrue(openSockets() == 0 && openPorts() == 0, call, "left a socket or port open");
}

// The open with its ENQ handshake, answered by `answer`.
void openLink(Link& link, const Answer& answer) {
    CallWatch watch;
    PlcHandle handle = -77;
    int32_t got = mitsubishiPlc_open(&handle, link.address());
    uint8_t buffer[kMBlock];
    // The greeting must go out even when its answer then fails the open.
    expectTrue(watch.sent() && lastRequest() == Bytes(1, kEnq), "open", "handshake was not ENQ");
    expectResult("open", got, modelExchange(answer, 1, link.line, buffer), answer);
    expectTrace("open", got, watch, true);
    // A failed greeting has to undo the connection and leave the caller's handle alone. The link
    // stays closed, and the next operation 0 tries again.
    if (got != PLC_OK) {
        expectTrue(handle == -77, "open", "handle written after a failed handshake");
        expectNothingOpen("open");
        return;
    }
    link.handle = handle;
    link.open = true;
}

// One exchange of a request the family builds.
int32_t checkExchange(const char* call, int32_t got, const CallWatch& watch, const Answer& answer, const Bytes& request,
                      int expected, Line line, uint8_t* buffer) {
    expectTrue(watch.sent(), call, "sent nothing");
    expectTrue(lastRequest() == request, call, "sent " + hex(lastRequest()) + ", expected " + hex(request));
    int32_t exchange = modelExchange(answer, expected, line, buffer);
    // Returns without looking at the call's own result, because getD can still refuse the data of
    // a well framed answer. After PLC_OK the caller has to check the result and the trace itself;
    // after a failure both are checked here.
    if (exchange == PLC_OK) return exchange;
    expectResult(call, got, exchange, answer);
    expectTrace(call, got, watch, true);
    return exchange;
}

// The refused call runs as an argument, so it is finished before the watch is read here.
void expectRefused(const char* call, int32_t got, int32_t expected, const CallWatch& watch) {
    expectResult(call, got, expected, Answer());
    expectTrue(!watch.sent() && watch.logLines() == 0, call, "touched the wire or the log");
}

void runStep(Link& link, const Step& step) {
    const Answer& answer = step.answer;
    armAnswer(answer);
    uint8_t buffer[kMBlock];
    // As no link is opened before the first step, steps ahead of the first operation 0 run on
    // handle -1.
    uint8_t op = step.op % 8;
    if (op == 0) {
        if (link.open) {
            expectResult("close", mitsubishiPlc_close(link.handle), PLC_OK, answer);
            expectNothingOpen("close");
            link.open = false;
        } else {
            openLink(link, answer);
        }
        return;
    }
    CallWatch watch;
    if (!link.open) {
        int32_t value = 7;
        // Operation 4 tries a read and the others a write, so both kinds of call are tested on a
        // closed handle.
        expectRefused("call on a closed handle",
                      op == 4 ? mitsubishiPlc_getD(link.handle, 0, &value) : mitsubishiPlc_setM(link.handle, 0, 1),
                      PLC_INVALID_HANDLE, watch);
        expectTrue(value == 7, "getD", "value written for a closed handle");
        return;
    }
    switch (op) {
        case 1: {
            bool on = step.arg & 1;
            // '7' switches on and '8' off. Bit 18 switched on sends the characters "71208".
            Bytes request = frame(link.start(), std::string(on ? "7" : "8") + hex2(step.arg) + "08");
            int32_t got = mitsubishiPlc_setM(link.handle, step.arg, on ? 5 : 0);
            int32_t exchange = checkExchange("setM", got, watch, answer, request, 1, link.line, buffer);
            if (exchange == PLC_OK) {
                expectResult("setM", got, PLC_OK, answer);
                expectTrace("setM", got, watch, true);
            }
            break;
        }
        case 2: {
            // Command 0, address 0100 and 14 (hex) bytes, which are 20 bytes or 160 bits.
            Bytes request = frame(link.start(), "0010014");
            char text[161];
            memset(text, 'x', sizeof text);
            int32_t got = mitsubishiPlc_getM(link.handle, text);
            int32_t exchange = checkExchange("getM", got, watch, answer, request, kMBlock, link.line, buffer);
            if (exchange != PLC_OK) {
                expectTrue(text[0] == 0, "getM", "text not empty after a failure");
                break;
            }
            expectResult("getM", got, PLC_OK, answer);
            expectTrace("getM", got, watch, true);
            for (int k = 0; k < 20; ++k) {
                // Two characters make one byte, and the modulus cuts what letters beyond F add:
                // "Z0" is 560 and counts as 48.
                unsigned int value = (digit(buffer[1 + 2 * k]) * 16 + digit(buffer[2 + 2 * k])) % 256;
                for (int i = 0; i < 8; ++i) {
                    // Lowest bit first, so the characters "A1" give the text "10000101".
                    char bit = (value >> i) & 1 ? '1' : '0';
                    expectTrue(text[8 * k + i] == bit, "getM", "text differs: " + std::string(text, 160));
                }
            }
            expectTrue(text[160] == 0, "getM", "text not 160 characters");
            break;
        }
        case 3: {
            // Spreads the registers up to 24735, whose address D13E still fits four characters.
            int32_t reg = step.arg * 97;
            // The added 1 makes the two bytes differ, so a swapped order shows. Argument 0x12
            // gives 0x1213, and 255 wraps to 0.
            uint16_t value = static_cast<uint16_t>(step.arg * 257 + 1);
            // The address is 1000 (hex) plus two per register, and the value goes low byte first.
            // Argument 0x12 means register 1746 and sends "1", "1DA4", "02" and "1312".
            Bytes request = frame(link.start(), "1" + hex4(0x1000 + 2 * reg) + "02" + hex2(value) + hex2(value >> 8));
            int32_t got = mitsubishiPlc_setD(link.handle, reg, value);
            if (checkExchange("setD", got, watch, answer, request, 1, link.line, buffer) == PLC_OK) {
                expectResult("setD", got, PLC_OK, answer);
                expectTrace("setD", got, watch, true);
            }
            break;
        }
        case 4: {
            int32_t reg = step.arg * 97;
            Bytes request = frame(link.start(), "0" + hex4(0x1000 + 2 * reg) + "02");
            int32_t value = -7;
            int32_t got = mitsubishiPlc_getD(link.handle, reg, &value);
            int32_t exchange = checkExchange("getD", got, watch, answer, request, kRegisterAnswer, link.line, buffer);
            if (exchange != PLC_OK) {
                expectTrue(value == -7, "getD", "value written after a failure");
                break;
            }
            // A framed answer whose data are not four hexadecimal digits is refused and traced.
            bool digits = isHex(buffer[1]) && isHex(buffer[2]) && isHex(buffer[3]) && isHex(buffer[4]);
            expectResult("getD", got, digits ? PLC_OK : PLC_BAD_RESPONSE, answer);
            expectTrace("getD", digits ? PLC_OK : PLC_BAD_RESPONSE, watch, true);
            if (!digits) {
                expectTrue(value == -7, "getD", "value written for a refused answer");
                break;
            }
            // Low byte first, as in setD: the characters "3412" are 0x34 + 256 * 0x12 = 4660.
            int32_t expected =
                digit(buffer[1]) * 16 + digit(buffer[2]) + 256 * (digit(buffer[3]) * 16 + digit(buffer[4]));
            expectTrue(value == expected, "getD",
                       "value " + std::to_string(value) + ", expected " + std::to_string(expected));
            break;
        }
        case 5:
        case 6: {
            // Raw frames go out byte for byte, whatever their start byte.
            Bytes request = step.arg & 1 ? Bytes(1, kEnq) : frame(step.arg, "7" + hex2(step.arg) + "08");
            int32_t got;
            if (op == 5) {
                got = mitsubishiPlc_sendBytes(link.handle, request.data(), static_cast<int32_t>(request.size()));
            } else {
                // White space around and between the digits must not change the bytes sent.
                std::string text = "\t" + hex(request) + " \n";
                text.insert(2, " ");
                got = mitsubishiPlc_sendString(link.handle, text.c_str());
            }
            if (checkExchange("raw send", got, watch, answer, request, 1, link.line, buffer) == PLC_OK) {
                expectResult("raw send", got, PLC_OK, answer);
                expectTrace("raw send", got, watch, true);
            }
            break;
        }
        case 7: {
            // All refusals of this step share one watch, so each check also covers the calls
            // before it.
            expectRefused("setM out of range", mitsubishiPlc_setM(link.handle, 256 + step.arg, 1), PLC_OUT_OF_RANGE,
                          watch);
            expectRefused("setD value out of range", mitsubishiPlc_setD(link.handle, 1, 65536 + step.arg),
                          PLC_OUT_OF_RANGE, watch);
            // 1000 (hex) + 2 x register no longer fits four characters.
            expectRefused("setD register out of range", mitsubishiPlc_setD(link.handle, 0x7800 + step.arg, 1),
                          PLC_OUT_OF_RANGE, watch);
            expectRefused("sendString one byte not ENQ", mitsubishiPlc_sendString(link.handle, " 06"),
                          PLC_INVALID_ARGUMENT, watch);
            Bytes bad = frame(kStx, "7" + hex2(step.arg) + "08");
            // Flips one bit in the last checksum character, "02" becoming "03" for argument 0, so
            // the frame is wrong in nothing but its checksum.
            bad.back() ^= 0x01;
            expectRefused("sendBytes bad checksum",
                          mitsubishiPlc_sendBytes(link.handle, bad.data(), static_cast<int32_t>(bad.size())),
                          PLC_BAD_RESPONSE, watch);
            // Two bytes are neither a lone ENQ nor a whole frame, so this is an argument error and
            // not a checksum error.
            expectRefused("sendBytes two bytes", mitsubishiPlc_sendBytes(link.handle, bad.data(), 2),
                          PLC_INVALID_ARGUMENT, watch);
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    beginRun();
    Link link;
    // The lowest bit of the first byte chooses the line for the whole input, and each reopen uses
    // the same address.
    link.line = data[0] & 1 ? Line::Serial : Line::Tcp;
    for (const Step& step : readSteps(data + 1, size - 1)) runStep(link, step);
    if (link.open) expectResult("close", mitsubishiPlc_close(link.handle), PLC_OK, Answer());
    // Also holds for an input that never opened the link or whose greetings all failed.
    expectNothingOpen("close");
    return 0;
}
