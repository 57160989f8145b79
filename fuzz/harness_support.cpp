// Shared pieces of the PLC-answer harnesses.
#include "harness_support.h"

#include <stdio.h>

#include "lifecycle.h"

namespace fuzzh {

using namespace fuzzwire;

namespace {

// With one byte per second, bytes that arrive while at most 3000 ms have
// passed since the send: the first at 0 ms, the fourth at 3000 ms.
const size_t kTrickleBytes = 4;

// Reads the last request at the moment of the failure, so it must run before another call sends
// anything.
std::string describe(const Answer& answer) {
    char mode[96];
    snprintf(mode, sizeof mode, " (chunk %d, end %d, send %d) answer ", answer.chunk, static_cast<int>(answer.end),
             static_cast<int>(answer.send));
    return mode + hex(answer.bytes) + " request " + hex(lastRequest());
}

}  // namespace

void startLibrary() {
    static bool started = false;
    if (started) return;
    started = true;
    // The fake wire goes in first, so that the library is never attached without it.
    install();
    libraryAttach();
}

// The same send failure maps to different results per line: SEND_FAIL_A is a timeout on TCP but a
// disconnection on serial. The -1 for a whole send is no PlcResult, so callers can tell it apart.
int32_t sendResult(const Answer& answer, Line line) {
    switch (answer.send) {
        case SEND_WHOLE:
            return -1;
        case SEND_SHORT:
            return kAnyLinkError;
        case SEND_FAIL_A:
            return line == Line::Tcp ? PLC_TIMEOUT : PLC_DISCONNECTED;
        case SEND_FAIL_B:
            return line == Line::Tcp ? PLC_DISCONNECTED : PLC_SYSTEM_ERROR;
    }
    return -1;
}

int32_t collectionResult(const Answer& answer, size_t needed, Line line) {
    // Trickling is decided first because having enough bytes is not sufficient: four needed bytes
    // arrive in time, but a need of five times out even if the answer holds them all.
    if (answer.end == END_TRICKLE)
        return needed <= kTrickleBytes && answer.bytes.size() >= needed ? PLC_OK : PLC_TIMEOUT;
    // Enough bytes win over how the peer ends: three needed and three delivered before a reset is
    // still PLC_OK.
    if (answer.bytes.size() >= needed) return PLC_OK;
    if (line == Line::Tcp) {
        switch (answer.end) {
            case END_CLOSE:
            case END_RESET:
            case END_INTERRUPTED:
                return PLC_DISCONNECTED;
            case END_SILENT:
            case END_RECEIVE_TIMEOUT:
            case END_TRICKLE:
                return PLC_TIMEOUT;
            case END_ERROR:
            case END_WAIT_FAILS:
                return PLC_SYSTEM_ERROR;
        }
    }
    // Serial differs from TCP: an interruption is a system error here, not a disconnection, and
    // END_CLOSE falls under the default timeout.
    switch (answer.end) {
        case END_RESET:
            return PLC_DISCONNECTED;
        case END_ERROR:
        case END_INTERRUPTED:
            return PLC_SYSTEM_ERROR;
        default:
            return PLC_TIMEOUT;
    }
}

// Takes a snapshot of both counters, so a watch must be constructed before the call it measures.
// The counts are differences from that snapshot and add up over all calls made while the same
// watch is in use.
CallWatch::CallWatch() : sends_(sendCount()), lines_(logLineCount()) {}
bool CallWatch::sent() const { return sendCount() > sends_; }
size_t CallWatch::logLines() const { return logLineCount() - lines_; }

std::string hex(const Bytes& bytes) { return hex(bytes.data(), bytes.size()); }

// Writes two uppercase digits per byte without separators, so 5C 0A becomes "5C0A"; the Siemens
// harness also uses this form as sendString input.
std::string hex(const uint8_t* bytes, size_t length) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0x0F];
    }
    return text;
}

void expectResult(const char* call, int32_t got, int32_t expected, const Answer& answer) {
    // kAnyLinkError stands for three acceptable results and must not be compared with `got`
    // directly.
    if (expected == kAnyLinkError) {
        expectOneOf(call, got, {PLC_TIMEOUT, PLC_DISCONNECTED, PLC_SYSTEM_ERROR}, answer);
        return;
    }
    if (got == expected) return;
    fail(call, "gave " + std::to_string(got) + ", expected " + std::to_string(expected) + describe(answer));
}

void expectOneOf(const char* call, int32_t got, std::initializer_list<int32_t> allowed, const Answer& answer) {
    for (int32_t r : allowed) {
        if (got == r) return;
    }
    fail(call, "gave " + std::to_string(got) + ", not one of its results" + describe(answer));
}

void expectTrue(bool condition, const char* call, const std::string& what) {
    if (!condition) fail(call, what);
}

void expectTrace(const char* call, int32_t result, const CallWatch& watch, bool tracedFailure) {
    // Two lines are one trace pair, due only when the call failed and the caller counts that
    // failure as traced. A refusal such as PLC_FAILED from the Siemens exchange must therefore
    // leave zero lines, and both missing and extra lines are findings.
    size_t expected = result != PLC_OK && tracedFailure ? 2 : 0;
    if (watch.logLines() != expected) {
        fail(call, "wrote " + std::to_string(watch.logLines()) + " log lines for result " + std::to_string(result) +
                       ", expected " + std::to_string(expected));
    }
}

}  // namespace fuzzh

// Every harness starts the library once, before its first input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // libFuzzer calls this before the first input, so the harness entry points can use the library
    // without starting it themselves.
    fuzzh::startLibrary();
    return 0;
}
