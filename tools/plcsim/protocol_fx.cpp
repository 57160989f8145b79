// The PLC side of the FX programming port: the handshake, reads and writes of
// the M and D areas, and forcing single M bits.
#include "protocol_fx.h"

#include <string>

#include "plc_kind.h"

namespace plcsim {

namespace {

// Answers FX programming-port requests from a PlcMemory. requestLength tells how many of the
// received bytes form the first request, or 0 while it is incomplete; answer expects one such
// whole request, checks its frame and checksum, and returns an ACK, a NAK or, for a read, a data
// frame. Memory changes only in answer's force and write branches. Active faults replace the reply
// or alter a read's finished frame. The row at the end offers all this to plcsim.
const uint8_t kCommandRead = '0';
const uint8_t kCommandWrite = '1';
const uint8_t kCommandForceOn = '7';
const uint8_t kCommandForceOff = '8';

// Device areas: M bits as bytes of eight from 0100, D registers as two bytes
// (low first) from 1000, forced M bits from 0800.
const int kMArea = 0x0100;
const int kDArea = 0x1000;
const int kForceArea = 0x0800;
// Counts data bytes, not characters: 64 bytes are 32 D registers.
const int kMaxBytes = 64;

const size_t kForceSize = 9;     // start, command, address(4), ETX, sum(2)
const size_t kReadSize = 11;     // start, command, address(4), count(2), ETX, sum(2)
const size_t kWriteHeader = 11;  // as a read, plus two characters per data byte

const char kDigits[] = "0123456789ABCDEF";

// Takes lower-case digits too, but the checksum comparison in answer matches upper case only.
int hexValue(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Value of `digits` hexadecimal characters, -1 unless all are digits.
int hexField(const uint8_t* text, int digits) {
    int value = 0;
    for (int i = 0; i < digits; ++i) {
        int d = hexValue(text[i]);
        if (d < 0) return -1;
        value = value * 16 + d;
    }
    return value;
}

// Low eight bits of the sum, as two digits: the characters "01" add up to 0x30 + 0x31 and give
// "61".
std::string checksumText(const uint8_t* body, size_t count) {
    unsigned int sum = 0;
    for (size_t i = 0; i < count; ++i) sum += body[i];
    sum &= 0xFF;
    return std::string{kDigits[sum >> 4], kDigits[sum & 0x0F]};
}

bool isStart(uint8_t c) { return c == FxProtocol::kStx || c == FxProtocol::kTcpStart; }

// One M byte holds eight bits, lowest first: 0101 covers M8 to M15. D3 lies at 1006 (low half) and
// 1007 (high half). An address outside both areas reads as 0.
uint8_t readByte(int address, PlcMemory& memory) {
    if (address >= kMArea && address < kMArea + PlcMemory::kBits / 8) {
        int first = (address - kMArea) * 8;
        uint8_t bits = 0;
        for (int b = 0; b < 8; ++b) {
            if (memory.bit(first + b)) bits |= static_cast<uint8_t>(1 << b);
        }
        return bits;
    }
    if (address >= kDArea && address < kDArea + 2 * PlcMemory::kRegisters) {
        uint16_t value = memory.reg((address - kDArea) / 2);
        return static_cast<uint8_t>((address - kDArea) % 2 == 0 ? value & 0xFF : value >> 8);
    }
    return 0;
}

// Mirrors readByte; a byte outside both areas is dropped.
void writeByte(int address, uint8_t value, PlcMemory& memory) {
    if (address >= kMArea && address < kMArea + PlcMemory::kBits / 8) {
        int first = (address - kMArea) * 8;
        for (int b = 0; b < 8; ++b) memory.setBit(first + b, (value >> b) & 1);
    } else if (address >= kDArea && address < kDArea + 2 * PlcMemory::kRegisters) {
        int reg = (address - kDArea) / 2;
        // The other half of the register must survive: with 0x1234 stored, writing 0x56 to the
        // even address gives 0x1256, to the odd one 0x5634.
        uint16_t old = memory.reg(reg);
        uint16_t updated = (address - kDArea) % 2 == 0 ? static_cast<uint16_t>((old & 0xFF00) | value)
                                                       : static_cast<uint16_t>((old & 0x00FF) | (value << 8));
        memory.setReg(reg, updated);
    }
}

}  // namespace

Bytes fxFrame(uint8_t start, const std::string& body) {
    Bytes frame;
    frame.push_back(start);
    frame.insert(frame.end(), body.begin(), body.end());
    frame.push_back(FxProtocol::kEtx);
    // The sum covers the body and the ETX but not the start byte, so the ETX has to be in the
    // frame already.
    std::string sum = checksumText(frame.data() + 1, frame.size() - 1);
    frame.insert(frame.end(), sum.begin(), sum.end());
    return frame;
}

size_t FxProtocol::requestLength(const uint8_t* data, size_t length) {
    if (length == 0) return 0;
    // A stray byte is a request of its own (and gets a NAK): the line resynchronises.
    if (!isStart(data[0])) return 1;
    if (length < 2) return 0;
    size_t needed = 0;
    switch (data[1]) {
        case kCommandForceOn:
        case kCommandForceOff:
            needed = kForceSize;
            break;
        case kCommandRead:
            needed = kReadSize;
            break;
        case kCommandWrite: {
            // The count's two characters are at positions 6 and 7.
            if (length < 8) return 0;
            int count = hexField(data + 6, 2);
            // A count of 2 makes 11 + 4 = 15 bytes. An unreadable count leaves the length at 0,
            // and the search for an ETX below decides.
            if (count >= 0) needed = kWriteHeader + 2 * static_cast<size_t>(count);
            break;
        }
        default:
            break;
    }
    if (needed == 0) {
        // Unknown command: up to the first ETX and its two checksum characters.
        for (size_t i = 1; i < length && needed == 0; ++i) {
            if (data[i] == kEtx) needed = i + 3;
        }
    }
    // 0 also covers a known length that has not fully arrived yet.
    return needed != 0 && needed <= length ? needed : 0;
}

Bytes FxProtocol::answer(const uint8_t* request, size_t length, PlcMemory& memory) {
    const Bytes nak{kNak};
    const Bytes ack{kAck};
    bool faulty = faultsActive();
    // Comes before the request is looked at, so a refused write or force leaves the memory alone.
    if (faulty && faults_.nak) return nak;
    if (length == 1) return request[0] == kEnq ? ack : nak;
    // Four bytes are the least a frame can have: start, ETX and two checksum digits.
    if (length < 4 || !isStart(request[0]) || request[length - 3] != kEtx) return nak;
    if (checksumText(request + 1, length - 3) != std::string(request + length - 2, request + length)) return nak;

    uint8_t command = request[1];
    if (command == kCommandForceOn || command == kCommandForceOff) {
        if (length != kForceSize) return nak;
        // A force address comes low byte first, unlike those of reads and writes: "0508" is 0805,
        // which is M5.
        int low = hexField(request + 2, 2);
        int high = hexField(request + 4, 2);
        if (low < 0 || high < 0) return nak;
        int bit = (high << 8 | low) - kForceArea;
        if (bit < 0 || bit >= PlcMemory::kBits) return nak;
        memory.setBit(bit, command == kCommandForceOn);
        return ack;
    }
    if (command == kCommandRead || command == kCommandWrite) {
        int address = hexField(request + 2, 4);
        int count = length >= 8 ? hexField(request + 6, 2) : -1;
        // An unreadable or absent count is -1 and is refused here together with 0.
        if (address < 0 || count < 1 || count > kMaxBytes) return nak;
        if (command == kCommandWrite) {
            if (length != kWriteHeader + 2 * static_cast<size_t>(count)) return nak;
            for (int i = 0; i < count; ++i) {
                int value = hexField(request + 8 + 2 * i, 2);
                if (value < 0) return nak;
                writeByte(address + i, static_cast<uint8_t>(value), memory);
            }
            return ack;
        }
        if (length != kReadSize) return nak;
        std::string data;
        for (int i = 0; i < count; ++i) {
            uint8_t value = readByte(address + i, memory);
            data += kDigits[value >> 4];
            data += kDigits[value & 0x0F];
        }
        Bytes frame = fxFrame(kStx, data);
        // The start byte is not part of the checksum, so the sum stays right.
        if (faulty && faults_.highStart) frame[0] = kTcpStart;
        if (faulty && faults_.earlyEtx && frame.size() >= 5) {
            // The ETX moves one place forward; the checksum still covers the same bytes.
            size_t etx = frame.size() - 3;
            // For one data byte the ETX moves from index 3 to 2, and the last digit takes its
            // place.
            frame[etx] = frame[etx - 1];
            frame[etx - 1] = kEtx;
            std::string sum = checksumText(frame.data() + 1, etx);
            frame[etx + 1] = static_cast<uint8_t>(sum[0]);
            frame[etx + 2] = static_cast<uint8_t>(sum[1]);
        }
        // Done last, since early-etx rewrites the checksum. The new digit always differs from the
        // old one.
        if (faulty && faults_.badChecksum) frame[frame.size() - 1] = frame[frame.size() - 1] == '0' ? '1' : '0';
        return frame;
    }
    return nak;
}

std::unique_ptr<Protocol> makeFxProtocol() { return std::unique_ptr<Protocol>(new FxProtocol); }

namespace {

const FaultSwitch kFxFaults[] = {
    {"nak", setFlag<FxProtocol, &FxFaults::nak>, nullptr, nullptr},
    {"bad-checksum", setFlag<FxProtocol, &FxFaults::badChecksum>, nullptr, nullptr},
    {"high-start", setFlag<FxProtocol, &FxFaults::highStart>, nullptr, nullptr},
    {"early-etx", setFlag<FxProtocol, &FxFaults::earlyEtx>, nullptr, nullptr},
};

}  // namespace

// The status word setter is null because this kind shows the cell's status in M bits.
const PlcKind kFxKind = {
    .name = "fx",
    .makeProtocol = makeFxProtocol,
    .faults = kFxFaults,
    .options = {},
    .servesLines = true,
    .setStatusWord = nullptr,
};

}  // namespace plcsim
