// Request building and answer decoding of the FX5U family.
#include "fx5u_frames.h"

namespace {

// Lays out the fixed 12-byte requests and picks the data out of answers that fx5uExchange has
// accepted. Both directions use big-endian 16-bit fields, and the decoders read at fixed offsets,
// so they need the full, zeroed answer buffer.
const int kCoilDataOffset = 9;
const int kCoilDataBytes = kFx5uMTextBits / 8;
const int kByteCountOffset = 8;
const int kRegisterDataOffset = 9;
const int32_t kUnknownRegisterValue = 65535;

void writeBigEndian16(uint8_t* bytes, uint16_t value) {
    bytes[0] = static_cast<uint8_t>(value >> 8);
    bytes[1] = static_cast<uint8_t>(value & 0xFF);
}

}  // namespace

uint16_t readBigEndian16(const uint8_t* bytes) { return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]); }

void buildFx5uRequest(uint8_t* request, uint16_t transaction, uint8_t function, uint16_t address, uint16_t value) {
    if (!request) return;
    writeBigEndian16(request + 0, transaction);
    writeBigEndian16(request + 2, 0x0000);                                       // protocol identifier
    writeBigEndian16(request + 4, static_cast<uint16_t>(kFx5uRequestSize - 6));  // bytes after the length field
    request[6] = kFx5uUnitId;
    request[7] = function;
    writeBigEndian16(request + 8, address);
    // The last field is the number of coils or registers for a read, and the value to store for a
    // write.
    writeBigEndian16(request + 10, value);
}

void decodeMText(const uint8_t* answer, char* text) {
    if (!answer || !text) return;
    // The byte count is not consulted: bytes that did not come read as zero.
    for (int i = 0; i < kCoilDataBytes; ++i) {
        // The lowest bit is the lowest coil: a first byte of 0x05 gives "10100000", so M0 and M2
        // are on.
        uint8_t bits = answer[kCoilDataOffset + i];
        for (int b = 0; b < 8; ++b) text[i * 8 + b] = (bits >> b) & 1 ? '1' : '0';
    }
    text[kFx5uMTextBits] = 0;
}

int32_t decodeRegisterValue(const uint8_t* answer) {
    if (!answer) return kUnknownRegisterValue;
    // The byte count picks the width. With a count of 2, the bytes 0x12 0x34 give 18 * 256 + 52 =
    // 4660.
    switch (answer[kByteCountOffset]) {
        case 1:
            return answer[kRegisterDataOffset];
        case 2:
            return answer[kRegisterDataOffset] * 256 + answer[kRegisterDataOffset + 1];
        default:
            return kUnknownRegisterValue;
    }
}
