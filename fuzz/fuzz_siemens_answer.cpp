// Siemens command-protocol answers from the input, fed to the family's
// exchange and status decoding. Each step is one export call whose request
// the peer answers with the step's bytes; results, the status text, requests
// and traces are checked against a model of the family.
#include <string.h>

#include "harness_support.h"

using namespace fuzzh;
using namespace fuzzwire;

namespace {

const char kAddress[] = "127.0.0.1:2000";

// A model of the exchange, written apart from the library: its result, and
// `buffer` receives the expected answer bytes.
int32_t modelExchange(const Bytes& request, const Answer& answer, int expected, uint8_t* buffer) {
    // The buffer starts out uninitialised in runStep, so zeroing it first keeps it defined on the
    // early returns below.
    memset(buffer, 0, 3);
    int32_t result = sendResult(answer, Line::Tcp);
    // Anything but -1 ends the exchange here; kAnyLinkError is passed on for expectResult to
    // resolve.
    if (result != -1) return result;
    result = collectionResult(answer, static_cast<size_t>(expected), Line::Tcp);
    if (result != PLC_OK) return result;
    // PLC_OK from collectionResult means at least `expected` bytes exist, so the copy stays inside
    // the answer; surplus bytes are ignored.
    memcpy(buffer, answer.bytes.data(), static_cast<size_t>(expected));
    // The first answer byte must repeat the command byte: request 02 05 answered by 02 succeeds,
    // answered by 15 it gives PLC_FAILED.
    return buffer[0] == request[0] ? PLC_OK : PLC_FAILED;
}

// After a close `handle` keeps its old number and only `open` changes, which lets runStep try a
// handle that is no longer valid.
struct Link {
    PlcHandle handle = -1;
    bool open = false;
};

void openLink(Link& link) {
    PlcHandle handle = -1;
    CallWatch watch;
    expectResult("open", siemensPlc_open(&handle, kAddress), PLC_OK, Answer());
    expectTrue(!watch.sent(), "open", "sent something");
    link.handle = handle;
    link.open = true;
}

// `got` comes from a call already made, so `watch` must have been constructed before it. `buffer`
// is filled by the model, not the library, and gives the caller the bytes to decode.
int32_t checkExchange(const char* call, int32_t got, const CallWatch& watch, const Answer& answer, const Bytes& request,
                      int expected, uint8_t* buffer) {
    expectTrue(watch.sent() && lastRequest() == request, call,
               "sent " + hex(lastRequest()) + ", expected " + hex(request));
    expectResult(call, got, modelExchange(request, answer, expected, buffer), answer);
    // A refusal (the command byte not echoed) is an answer, not a failed exchange.
    expectTrace(call, got, watch, got != PLC_FAILED);
    // The library's own result is returned because the model's may be kAnyLinkError, which is no
    // PlcResult.
    return got;
}

void expectRefused(const char* call, int32_t got, int32_t expected, const CallWatch& watch) {
    expectResult(call, got, expected, Answer());
    expectTrue(!watch.sent() && watch.logLines() == 0, call, "touched the wire or the log");
}

// Gives 1 to 4 bytes, the first being `arg` itself. For arg 6, 6 % 4 is 2, so three bytes result:
// 06, 5C, B2.
Bytes rawRequest(uint8_t arg) {
    Bytes bytes;
    for (int i = 0; i <= arg % 4; ++i) bytes.push_back(static_cast<uint8_t>(arg ^ (0x5A * i)));
    return bytes;
}

void runStep(Link& link, const Step& step) {
    const Answer& answer = step.answer;
    // The answer is armed before the call, since one export call both sends its request and
    // collects the reply.
    armAnswer(answer);
    uint8_t buffer[3];
    uint8_t op = step.op % 8;
    if (op == 0) {
        if (link.open) {
            expectResult("close", siemensPlc_close(link.handle), PLC_OK, answer);
            link.open = false;
        } else {
            openLink(link);
        }
        return;
    }
    CallWatch watch;
    if (!link.open) {
        char text[17] = "x";
        expectRefused("getM on a closed handle", siemensPlc_getM(link.handle, text), PLC_INVALID_HANDLE, watch);
        // Only the first character was non-zero, so it alone shows whether a refused getM still
        // emptied the caller's text.
        expectTrue(text[0] == 0, "getM", "text not emptied before the lookup");
        return;
    }
    switch (op) {
        case 1:
        case 6: {
            Bytes request = {0x02, step.arg};
            checkExchange("setM", siemensPlc_setM(link.handle, step.arg), watch, answer, request, 1, buffer);
            break;
        }
        case 2:
        case 5: {
            char text[17];
            // The filler exposes any of the 17 characters (16 bits and the terminator) that getM
            // leaves unwritten.
            memset(text, 'x', sizeof text);
            int32_t got =
                checkExchange("getM", siemensPlc_getM(link.handle, text), watch, answer, {0x01, 0x03}, 3, buffer);
            if (got != PLC_OK) {
                expectTrue(text[0] == 0, "getM", "text not empty after a failure");
                break;
            }
            // Bits run from the lowest upwards, first byte first: answer 01 05 80 must read
            // "1010000000000001", with 05 setting characters 0 and 2 and 80 setting character 15.
            for (int i = 0; i < 16; ++i) {
                char bit = (buffer[1 + i / 8] >> (i % 8)) & 1 ? '1' : '0';
                expectTrue(text[i] == bit, "getM", "text differs: " + std::string(text, 16));
            }
            expectTrue(text[16] == 0, "getM", "text not 16 characters");
            break;
        }
        case 3: {
            Bytes request = rawRequest(step.arg);
            // The surrounding whitespace must be dropped before the digits are paired, so the
            // request on the wire is still exactly `request`.
            std::string text = " " + hex(request) + "\t\r\n";
            checkExchange("sendString", siemensPlc_sendString(link.handle, text.c_str()), watch, answer, request, 1,
                          buffer);
            break;
        }
        case 4: {
            Bytes request = rawRequest(step.arg);
            checkExchange("sendBytes",
                          siemensPlc_sendBytes(link.handle, request.data(), static_cast<int32_t>(request.size())),
                          watch, answer, request, 1, buffer);
            break;
        }
        case 7: {
            // With `arg` from 0 to 255 these two calls cover 256 to 511 and -1 to -256, both sides
            // of the valid range.
            expectRefused("setM above 255", siemensPlc_setM(link.handle, 256 + step.arg), PLC_OUT_OF_RANGE, watch);
            expectRefused("setM negative", siemensPlc_setM(link.handle, -1 - step.arg), PLC_OUT_OF_RANGE, watch);
            const uint8_t byte = step.arg;
            expectRefused("sendBytes count 0", siemensPlc_sendBytes(link.handle, &byte, 0), PLC_INVALID_ARGUMENT,
                          watch);
            // Covers blank text, a non-hexadecimal letter and odd digit counts; "02 0" leaves
            // three digits once its space is dropped.
            for (const char* text : {"", "  ", "0", "0G", "02 0"}) {
                expectRefused("sendString bad text", siemensPlc_sendString(link.handle, text), PLC_INVALID_ARGUMENT,
                              watch);
            }
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    beginRun();
    Link link;
    openLink(link);
    for (const Step& step : readSteps(data, size)) runStep(link, step);
    // A step may have closed the link already, so the close depends on `open`; the socket count is
    // meaningful only afterwards.
    if (link.open) expectResult("close", siemensPlc_close(link.handle), PLC_OK, Answer());
    expectTrue(openSockets() == 0, "close", "left a socket open");
    return 0;
}
