// Building and decoding the frames of the FX programming-port protocol.
#include "fx_frames.h"

#include "registry.h"
#include "transport.h"

namespace {

// Writes FX requests as text frames and reads the hexadecimal digits of the answers. A builder
// places the start byte, a command and its digits, and finishFrame adds ETX and the checksum;
// fxChecksumMatches applies the same sum to whole frames. The builders trust their callers for
// buffer size and ranges, so registers have to pass fxRegisterAddress first. Device addresses of
// registers are sent high byte first, but register values low byte first.
const uint8_t kCommandRead = '0';
const uint8_t kCommandWrite = '1';
const uint8_t kCommandForceOn = '7';
const uint8_t kCommandForceOff = '8';

const uint32_t kRegisterBase = 0x1000;
const uint32_t kHighestDeviceAddress = 0xFFFF;

void putHexByte(uint8_t* out, uint8_t value) {
    out[0] = static_cast<uint8_t>(kHexDigits[value >> 4]);
    out[1] = static_cast<uint8_t>(kHexDigits[value & 0x0F]);
}

void putHexWord(uint8_t* out, uint16_t value) {
    putHexByte(out, static_cast<uint8_t>(value >> 8));
    putHexByte(out + 2, static_cast<uint8_t>(value & 0xFF));
}

// Closes a request: ETX at `etx`, then the checksum of bytes 1..etx.
void finishFrame(uint8_t* request, int etx) {
    request[etx] = kFxEtx;
    // The start byte is left out of the sum, so a frame has the same checksum over serial and TCP.
    FxChecksum sum = fxChecksum(request + 1, etx);
    request[etx + 1] = sum.high;
    request[etx + 2] = sum.low;
}

// The M block answer's digits: every letter counts, as 10 upward.
unsigned int letterDigit(uint8_t c) {
    // Any other character gives 255, so decoding the M block has no failure result, unlike
    // decodeFxRegister.
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10u;
    if (c >= 'a' && c <= 'z') return c - 'a' + 10u;
    return 255;
}

bool isHexDigit(uint8_t c) { return hexDigitValue(static_cast<char>(c)) >= 0; }

}  // namespace

FxChecksum fxChecksum(const uint8_t* bytes, int32_t count) {
    unsigned int sum = 0;
    for (int32_t i = 0; bytes && i < count; ++i) sum += bytes[i];
    // Only the low byte is sent: a sum of 0x159 keeps 0x59 and becomes the characters '5' and '9'.
    // A null pointer counts as a sum of zero.
    sum &= 0xFF;
    FxChecksum result = {static_cast<uint8_t>(kHexDigits[sum >> 4]), static_cast<uint8_t>(kHexDigits[sum & 0x0F])};
    return result;
}

bool fxChecksumMatches(const uint8_t* frame, int32_t length) {
    if (!frame || length < 4) return false;
    // Leaves out the start byte and the two checksum characters: in an 8-byte frame it sums bytes
    // 1 to 5, ETX included.
    FxChecksum sum = fxChecksum(frame + 1, length - 3);
    return frame[length - 2] == sum.high && frame[length - 1] == sum.low;
}

// Concerns requests only; checkAnswer expects STX in front of a framed answer on both kinds of
// link.
uint8_t fxStartByte(int32_t kind) { return kind == LINK_TCP ? kFxTcpStart : kFxStx; }

// Only the low byte of the bit number is sent, so callers must keep it to 255 or less. Bit 5
// becomes the digits "0508".
void buildFxForceRequest(uint8_t* request, uint8_t start, uint32_t bit, bool on) {
    request[0] = start;
    request[1] = on ? kCommandForceOn : kCommandForceOff;
    // The force address 0800 + n, low byte first.
    putHexByte(request + 2, static_cast<uint8_t>(bit & 0xFF));
    request[4] = '0';
    request[5] = '8';
    finishFrame(request, 6);
}

void buildFxReadMRequest(uint8_t* request, uint8_t start) {
    // M0..M7 live at 0100; 20 bytes hold M0..M159.
    static const uint8_t kBody[] = {kCommandRead, '0', '1', '0', '0', '1', '4'};
    request[0] = start;
    for (unsigned int i = 0; i < sizeof kBody; ++i) request[1 + i] = kBody[i];
    // The seven body characters fill places 1 to 7, so ETX goes to 8 and the frame is 11 bytes
    // long.
    finishFrame(request, 8);
}

void buildFxWriteDRequest(uint8_t* request, uint8_t start, uint16_t deviceAddress, uint16_t value) {
    request[0] = start;
    request[1] = kCommandWrite;
    putHexWord(request + 2, deviceAddress);
    // The two digits are the number of data bytes, two for one 16-bit register.
    request[6] = '0';
    request[7] = '2';
    // Low byte first: the value 0x1234 is sent as "3412".
    putHexByte(request + 8, static_cast<uint8_t>(value & 0xFF));
    putHexByte(request + 10, static_cast<uint8_t>(value >> 8));
    finishFrame(request, 12);
}

void buildFxReadDRequest(uint8_t* request, uint8_t start, uint16_t deviceAddress) {
    request[0] = start;
    request[1] = kCommandRead;
    putHexWord(request + 2, deviceAddress);
    request[6] = '0';
    request[7] = '2';
    finishFrame(request, 8);
}

bool fxRegisterAddress(int32_t reg, uint16_t* deviceAddress) {
    // Widened: a shortened "%04X" text would name another register.
    int64_t address = static_cast<int64_t>(kRegisterBase) + 2 * static_cast<int64_t>(reg);
    if (address < 0 || address > static_cast<int64_t>(kHighestDeviceAddress)) return false;
    *deviceAddress = static_cast<uint16_t>(address);
    return true;
}

void decodeFxMBlock(const uint8_t* answer, char* text) {
    int out = 0;
    for (int k = 0; k < kFxMTextBits / 8; ++k) {
        // The remainder brings letters past F back into a byte: 'G' followed by '1' is 16 * 16 + 1
        // = 257 and counts as 1.
        unsigned int value = (letterDigit(answer[1 + 2 * k]) * 16 + letterDigit(answer[2 + 2 * k])) % 256;
        // The lowest bit comes first, so the digits "05" give "10100000".
        for (int i = 0; i < 8; ++i) text[out++] = (value >> i) & 1 ? '1' : '0';
    }
    text[out] = 0;
}

// Reads the four digits behind the start byte, low byte first: "3412" gives 0x34 + 256 * 0x12 =
// 4660. *value is written only when all four are hexadecimal, which lets getD use this function as
// its data test too.
bool decodeFxRegister(const uint8_t* answer, int32_t* value) {
    for (int i = 1; i <= 4; ++i) {
        if (!isHexDigit(answer[i])) return false;
    }
    uint8_t bytes[2] = {0, 0};
    if (hexTextToBytes(reinterpret_cast<const char*>(answer + 1), 4, bytes) != 2) return false;
    *value = bytes[0] + 256 * bytes[1];
    return true;
}
