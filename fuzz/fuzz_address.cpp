// Address texts from the input, fed to the open of every family (and of the
// cell when it is built). The wire's connect and serial open always succeed,
// so each text runs the whole open; what was connected or opened, the result
// and the duplicate rule are checked against a reference reading of the text.
#include <ctype.h>
#include <string.h>

#include <string>
#include <vector>

#include "harness_support.h"
#include "platform/platform.h"
#include "tests/support/plc_type_rows.h"

using namespace fuzzh;
using namespace fuzzwire;

namespace {

// A text of 31 characters is still read; one of 32 is refused before its contents matter.
const size_t kLongestAddress = 31;
const size_t kNameBuffer = 50;

// A decimal number as %d reads it (white space, a sign, digits); false when
// there is none or it leaves [low, high].
bool readNumber(const char* p, int64_t low, int64_t high, int64_t* value) {
    while (isspace(static_cast<unsigned char>(*p))) ++p;
    // White space may come before the sign but not after it: " -5" reads as -5, while "- 5" has no
    // digit where one is needed and gives false.
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (!isdigit(static_cast<unsigned char>(*p))) return false;
    // The cap is one past the larger magnitude of the range, so the loop stops long before n could
    // overflow on a long run of digits. For a port it is 65536. For a baud rate it is 2147483649,
    // which lets the digits of INT32_MIN through to the range test.
    int64_t cap = (high > -low ? high : -low) + 1;
    int64_t n = 0;
    // Reading stops at the first character that is no digit and ignores the rest, so "502abc"
    // gives 502.
    for (; isdigit(static_cast<unsigned char>(*p)); ++p) {
        n = n * 10 + (*p - '0');
        if (n > cap) return false;
    }
    // The sign is applied before the range test: "-0" is a valid port 0, while "-1" is refused.
    if (negative) n = -n;
    if (n < low || n > high) return false;
    *value = n;
    return true;
}

// A reading starts as refused, so an early return sets a result only where it differs from
// PLC_INVALID_ARGUMENT. The remaining fields matter only with PLC_OK.
struct Reading {
    int32_t result = PLC_INVALID_ARGUMENT;
    bool serial = false;
    uint32_t address = 0;
    uint16_t port = 0;
    std::string name;
    int32_t baud = 0;
};

// How a family reads `text`; serial texts only where `serialOffered`.
Reading readAddress(const std::string& text, bool serialOffered) {
    Reading r;
    // Length is tested before the kind of address, so an overlong serial text is an invalid
    // argument even for a family without serial lines.
    if (text.size() > kLongestAddress) return r;
    // The first character alone makes a text serial: "COM4:9600" and "/dev/ttyUSB0:9600" are, and
    // so is "cat". An empty text counts as TCP and is then refused for its missing colon.
    bool serial = !text.empty() && (text[0] == '/' || text[0] == 'C' || text[0] == 'c');
    size_t colon = text.find(':');
    if (serial) {
        // This comes before the colon and the number are looked at, so a bare "C" is
        // PLC_NOT_SUPPORTED here, not an invalid argument.
        if (!serialOffered) {
            r.result = PLC_NOT_SUPPORTED;
            return r;
        }
        int64_t baud = 0;
        // The rate may be any 32-bit number, zero and negative included: "COM4:-1" is expected to
        // open, at -1.
        if (colon == std::string::npos || colon == 0 || colon >= kNameBuffer ||
            !readNumber(text.c_str() + colon + 1, INT32_MIN, INT32_MAX, &baud)) {
            return r;
        }
        r.serial = true;
        r.name = text.substr(0, colon);
        r.baud = static_cast<int32_t>(baud);
        r.result = PLC_OK;
        return r;
    }
    int64_t port = 0;
    // The port is judged before the host. With a host that does not parse, port 80 gives
    // PLC_FAILED, but port 70000 gives PLC_INVALID_ARGUMENT.
    if (colon == std::string::npos || colon == 0 || !readNumber(text.c_str() + colon + 1, 0, 65535, &port)) return r;
    uint32_t address = 0;
    // The host is read by the platform's own parser, so only the split at the first colon, the
    // port and the order of refusals are modelled here.
    if (platformDefaultOps().parseIPv4(text.substr(0, colon).c_str(), &address) <= 0) {
        r.result = PLC_FAILED;
        return r;
    }
    r.address = address;
    r.port = static_cast<uint16_t>(port);
    r.result = PLC_OK;
    return r;
}

typedef PlcResult (*OpenFn)(PlcHandle*, const char*);
typedef PlcResult (*CloseFn)(PlcHandle);

void checkOpen(const char* family, OpenFn open, CloseFn close, const std::string& text, bool serialOffered,
               bool handshake) {
    beginRun();
    // The greeting is exchanged inside the open, so its ACK (0x06) must be armed before the call.
    if (handshake) {
        Answer ack;
        ack.bytes = {0x06};
        armAnswer(ack);
    }
    Reading expected = readAddress(text, serialOffered);
    // The value -5 marks an untouched handle; a refused open must leave it there.
    PlcHandle handle = -5;
    CallWatch watch;
    int32_t got = open(&handle, text.c_str());
    expectResult(family, got, expected.result, Answer());
    if (got != PLC_OK) {
        expectTrue(handle == -5 && !watch.sent() && openSockets() == 0 && openPorts() == 0, family,
                   "a refused open left something behind for " + text);
        // Only a text expected to be an invalid argument is held to having made no connection at
        // all.
        expectTrue(!connected() || expected.result != PLC_INVALID_ARGUMENT, family, "connected for " + text);
        return;
    }
    if (expected.serial) {
        expectTrue(lastSerialName() == expected.name && lastBaudRate() == expected.baud, family,
                   "opened " + lastSerialName() + " at " + std::to_string(lastBaudRate()) + " for " + text);
    } else {
        expectTrue(lastConnectAddress() == expected.address && lastConnectPort() == expected.port, family,
                   "connected to port " + std::to_string(lastConnectPort()) + " for " + text);
    }
    expectTrue(watch.sent() == handshake, family, "handshake");
    // The same text again is the same link.
    PlcHandle again = -5;
    // Starting again from -5 shows that the refused open still hands out the first link's handle.
    // A total of one socket or port shows that it made no link of its own.
    expectResult(family, open(&again, text.c_str()), PLC_ALREADY_OPEN, Answer());
    expectTrue(again == handle && openSockets() + openPorts() == 1, family, "second open of " + text);
    // The same text is used again by later checks, so the link has to be gone before they run.
    expectResult(family, close(handle), PLC_OK, Answer());
    expectTrue(openSockets() == 0 && openPorts() == 0, family, "close left something open");
}

// These wrappers fix the PLC type, so that a cell open has the signature checkOpen takes.
PlcResult openFx5uCell(PlcHandle* h, const char* a) { return quelvoPlc_open(h, PLC_TYPE_MITSUBISHI_FX5U, a); }
PlcResult openSiemensCell(PlcHandle* h, const char* a) { return quelvoPlc_open(h, PLC_TYPE_SIEMENS, a); }
PlcResult openFxCell(PlcHandle* h, const char* a) { return quelvoPlc_open(h, PLC_TYPE_MITSUBISHI, a); }

// The type must be refused whatever the text is, including one that a known type would open.
void checkCellType(const std::string& text, int32_t type) {
    beginRun();
    PlcHandle handle = -5;
    expectResult("cell open of an unknown type", quelvoPlc_open(&handle, type, text.c_str()), PLC_INVALID_ARGUMENT,
                 Answer());
    expectTrue(handle == -5 && !connected() && openSockets() == 0 && openPorts() == 0, "cell open",
               "an unknown type opened something");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    // Cutting at the first NUL makes text.size() the length the library sees: 40 input bytes with
    // a NUL at index 10 are judged as 10 characters, not as too long.
    text = text.c_str();  // as the host's C string reads
    checkOpen("mitsubishiFX5UPlc_open", mitsubishiFX5UPlc_open, mitsubishiFX5UPlc_close, text, false, false);
    checkOpen("siemensPlc_open", siemensPlc_open, siemensPlc_close, text, false, false);
    // The FX family takes serial texts and greets its PLC, hence the two true arguments here and
    // for its cell below.
    checkOpen("mitsubishiPlc_open", mitsubishiPlc_open, mitsubishiPlc_close, text, true, true);
    checkOpen("cell open FX5U", openFx5uCell, quelvoPlc_close, text, false, false);
    checkOpen("cell open Siemens", openSiemensCell, quelvoPlc_close, text, false, false);
    checkOpen("cell open FX", openFxCell, quelvoPlc_close, text, true, true);
    static const std::vector<int32_t> kUnknownTypes = plctypes::typesNoFamilyHas();
    // The input's full size picks the type, bytes after a NUL included. The list must not be
    // empty, or the remainder would divide by zero.
    checkCellType(text, kUnknownTypes[size % kUnknownTypes.size()]);
    return 0;
}
