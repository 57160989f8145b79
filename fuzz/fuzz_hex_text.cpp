// Host texts from the input, fed to hexTextToBytes (with a length limit from
// the first byte), parseHexFrame and every family's sendString. Results and
// bytes are checked against a reference reading; output areas are exactly as
// large as the text allows, so that a write past them is caught.
#include <ctype.h>
#include <string.h>

#include <memory>

#include "harness_support.h"
#include "transport.h"

using namespace fuzzh;
using namespace fuzzwire;

namespace {

int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// A model of hexTextToBytes: -1, or the bytes.
int referenceHex(const std::string& text, uint32_t limit, Bytes* out) {
    size_t n = std::min<size_t>(limit, text.size());
    if (n == 0) return -1;
    out->clear();
    size_t in = 0;
    if (n % 2 == 1) {
        if (digitValue(text[0]) < 0) return -1;
        out->push_back(static_cast<uint8_t>(digitValue(text[0])));
        in = 1;
    }
    for (; in < n; in += 2) {
        int high = digitValue(text[in]);
        int low = digitValue(text[in + 1]);
        if (high < 0 || low < 0) return -1;
        out->push_back(static_cast<uint8_t>(high * 16 + low));
    }
    return static_cast<int>(out->size());
}

// A model of parseHexFrame: the result, and the bytes.
int32_t referenceFrame(const std::string& text, Bytes* out) {
    std::string kept;
    for (char c : text) {
        if (!isspace(static_cast<unsigned char>(c))) kept += c;
    }
    if (kept.empty() || kept.size() % 2 != 0) return PLC_INVALID_ARGUMENT;
    return referenceHex(kept, static_cast<uint32_t>(kept.size()), out) < 0 ? PLC_INVALID_ARGUMENT : PLC_OK;
}

void checkHexTextToBytes(const std::string& text, uint32_t limit) {
    Bytes expected;
    int expectedCount = referenceHex(text, limit, &expected);
    size_t n = std::min<size_t>(limit, text.size());
    // Exactly the bytes the text can give, in a block of its own.
    size_t room = n == 0 ? 1 : (n + 1) / 2;
    std::unique_ptr<uint8_t[]> out(new uint8_t[room]);
    memset(out.get(), 0xA5, room);
    int got = hexTextToBytes(text.c_str(), limit, out.get());
    expectTrue(
        got == expectedCount, "hexTextToBytes",
        "gave " + std::to_string(got) + " for " + hex(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    if (got > 0) {
        expectTrue(memcmp(out.get(), expected.data(), expected.size()) == 0, "hexTextToBytes", "wrong bytes");
    }
    expectTrue(hexTextToBytes(nullptr, limit, out.get()) == -1 && hexTextToBytes(text.c_str(), limit, nullptr) == -1,
               "hexTextToBytes", "accepted a null");
}

void checkParseHexFrame(const std::string& text, Bytes* bytes, int32_t* result) {
    *result = referenceFrame(text, bytes);
    HexFrame frame = {};
    int32_t got = parseHexFrame(text.c_str(), &frame);
    expectResult("parseHexFrame", got, *result, Answer());
    if (got == PLC_OK) {
        expectTrue(
            frame.length == static_cast<int>(bytes->size()) && memcmp(frame.bytes, bytes->data(), bytes->size()) == 0,
            "parseHexFrame", "wrong bytes");
    } else {
        expectTrue(frame.bytes == nullptr && frame.text == nullptr, "parseHexFrame", "kept a buffer after a failure");
    }
    releaseHexFrame(&frame);
}

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

bool fxChecksumOk(const Bytes& b) {
    unsigned int sum = 0;
    for (size_t i = 1; i + 2 < b.size(); ++i) sum += b[i];
    static const char kDigits[] = "0123456789ABCDEF";
    return b[b.size() - 2] == kDigits[(sum >> 4) & 0x0F] && b[b.size() - 1] == kDigits[sum & 0x0F];
}

typedef PlcResult (*OpenFn)(PlcHandle*, const char*);
typedef PlcResult (*CloseFn)(PlcHandle);
typedef PlcResult (*SendFn)(PlcHandle, const char*);

// Opens a link, sends the text through it with the peer answering `answer`
// (so that a frame that goes out succeeds), and closes it.
void checkSendString(const char* family, OpenFn open, CloseFn close, SendFn send, const std::string& text,
                     int32_t expected, const Bytes& bytes, const Answer& answer, bool handshake) {
    beginRun();
    if (handshake) {
        Answer ack;
        ack.bytes = {0x06};
        armAnswer(ack);
    }
    PlcHandle handle = -1;
    expectResult(family, open(&handle, "127.0.0.1:1"), PLC_OK, Answer());
    armAnswer(answer);
    CallWatch watch;
    int32_t got = send(handle, text.c_str());
    expectResult(family, got, expected, answer);
    if (expected == PLC_OK) {
        expectTrue(watch.sent() && lastRequest() == bytes, family, "sent " + hex(lastRequest()));
    } else if (expected == PLC_INVALID_ARGUMENT) {
        expectTrue(!watch.sent(), family, "sent a refused text");
    }
    expectResult(family, close(handle), PLC_OK, Answer());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // Limits around the text's own length, and the largest.
    uint32_t limit = data[0] == 0xFF ? 0xFFFFFFFFu : data[0];
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    text = text.c_str();
    checkHexTextToBytes(text, limit);

    Bytes bytes;
    int32_t parsed = PLC_OK;
    checkParseHexFrame(text, &bytes, &parsed);

    // Each family's own test of a raw frame, then the peer's answer.
    int32_t fx5u = parsed;
    int32_t fx = parsed;
    Answer echo;
    Answer ack;
    ack.bytes = {0x06};
    if (parsed == PLC_OK) {
        echo.bytes = bytes;
        if (bytes.size() < 8 || be16(&bytes[4]) != bytes.size() - 6) {
            fx5u = PLC_INVALID_ARGUMENT;
        } else if (bytes.size() - 6 > 254) {
            fx5u = PLC_BAD_RESPONSE;  // no Modbus frame announces that length
        }
        if (bytes.size() == 1) {
            fx = bytes[0] == 0x05 ? PLC_OK : PLC_INVALID_ARGUMENT;
        } else if (bytes.size() < 4) {
            fx = PLC_INVALID_ARGUMENT;
        } else if (!fxChecksumOk(bytes)) {
            fx = PLC_BAD_RESPONSE;
        }
    }
    checkSendString("mitsubishiFX5UPlc_sendString", mitsubishiFX5UPlc_open, mitsubishiFX5UPlc_close,
                    mitsubishiFX5UPlc_sendString, text, fx5u, bytes, echo, false);
    checkSendString("siemensPlc_sendString", siemensPlc_open, siemensPlc_close, siemensPlc_sendString, text, parsed,
                    bytes, echo, false);
    checkSendString("mitsubishiPlc_sendString", mitsubishiPlc_open, mitsubishiPlc_close, mitsubishiPlc_sendString, text,
                    fx, bytes, ack, true);
    return 0;
}
