// Modbus TCP server side of the FX5U simulator.
#include "protocol_fx5u.h"

#include "plc_kind.h"

namespace plcsim {

namespace {

const size_t kMbapSize = 7;  // transaction, protocol, length, unit
const size_t kLengthFieldEnd = 6;
const size_t kLargestLength = 254;  // unit and the largest PDU
const size_t kFieldsPduLength = 5;  // function code, address, value or quantity
const int kMaxCoilsRead = 2000;
const int kMaxRegistersRead = 125;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

void putBe16(Bytes& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value & 0xFF));
}

// MBAP header for a PDU of pduLength bytes, echoing transaction and unit.
Bytes header(const uint8_t* request, size_t pduLength) {
    Bytes out;
    putBe16(out, be16(request));
    putBe16(out, 0);
    putBe16(out, static_cast<uint16_t>(pduLength + 1));
    out.push_back(request[6]);
    return out;
}

Bytes exceptionAnswer(const uint8_t* request, uint8_t code) {
    Bytes out = header(request, 2);
    out.push_back(static_cast<uint8_t>(request[7] | 0x80));
    out.push_back(code);
    return out;
}

Bytes echo(const uint8_t* request, size_t length) { return Bytes(request, request + length); }

Bytes readCoils(const uint8_t* request, int start, int count, PlcMemory& memory) {
    if (count < 1 || count > kMaxCoilsRead) return exceptionAnswer(request, Fx5uProtocol::kIllegalDataValue);
    if (start + count > PlcMemory::kBits) return exceptionAnswer(request, Fx5uProtocol::kIllegalDataAddress);
    size_t byteCount = static_cast<size_t>((count + 7) / 8);
    Bytes out = header(request, 2 + byteCount);
    out.push_back(request[7]);
    out.push_back(static_cast<uint8_t>(byteCount));
    for (size_t i = 0; i < byteCount; ++i) {
        uint8_t bits = 0;
        for (int b = 0; b < 8; ++b) {
            int n = static_cast<int>(i) * 8 + b;
            if (n < count && memory.bit(start + n)) bits |= static_cast<uint8_t>(1 << b);
        }
        out.push_back(bits);
    }
    return out;
}

Bytes readRegisters(const uint8_t* request, int start, int count, PlcMemory& memory) {
    if (count < 1 || count > kMaxRegistersRead) return exceptionAnswer(request, Fx5uProtocol::kIllegalDataValue);
    if (start + count > PlcMemory::kRegisters) return exceptionAnswer(request, Fx5uProtocol::kIllegalDataAddress);
    Bytes out = header(request, 2 + 2 * static_cast<size_t>(count));
    out.push_back(request[7]);
    out.push_back(static_cast<uint8_t>(2 * count));
    for (int i = 0; i < count; ++i) putBe16(out, memory.reg(start + i));
    return out;
}

Bytes writeCoil(const uint8_t* request, size_t length, int address, uint16_t value, PlcMemory& memory) {
    if (value != 0xFF00 && value != 0x0000) return exceptionAnswer(request, Fx5uProtocol::kIllegalDataValue);
    if (address >= PlcMemory::kBits) return exceptionAnswer(request, Fx5uProtocol::kIllegalDataAddress);
    memory.setBit(address, value == 0xFF00);
    return echo(request, length);
}

// The four functions served have exactly an address and a value after the
// function code; a request of another size is malformed and goes unanswered,
// as a Modbus server drops what it cannot decode.
Bytes plainAnswer(const uint8_t* request, size_t length, PlcMemory& memory) {
    uint8_t function = request[7];
    bool served = function == 0x01 || function == 0x03 || function == 0x05 || function == 0x06;
    if (!served) return exceptionAnswer(request, Fx5uProtocol::kIllegalFunction);
    if (length != kMbapSize + kFieldsPduLength) return Bytes();
    int address = be16(request + 8);
    uint16_t value = be16(request + 10);
    switch (function) {
        case 0x01:
            return readCoils(request, address, value, memory);
        case 0x03:
            return readRegisters(request, address, value, memory);
        case 0x05:
            return writeCoil(request, length, address, value, memory);
        default:
            memory.setReg(address, value);
            return echo(request, length);
    }
}

}  // namespace

size_t Fx5uProtocol::requestLength(const uint8_t* data, size_t length) {
    if (length < kLengthFieldEnd) return 0;
    // No frame is that long: what follows cannot be told apart from it.
    if (be16(data + 4) > kLargestLength) return kBrokenStream;
    size_t total = kLengthFieldEnd + be16(data + 4);
    return length >= total ? total : 0;
}

Bytes Fx5uProtocol::answer(const uint8_t* request, size_t length, PlcMemory& memory) {
    // Too short to carry a function code, or not Modbus (protocol identifier
    // other than 0): dropped unanswered.
    if (length < kMbapSize + 1 || be16(request + 2) != 0) return Bytes();
    bool faulty = faultsActive();
    int code = faulty ? faults_.exceptionCode.load() : 0;
    Bytes out = code != 0 ? exceptionAnswer(request, static_cast<uint8_t>(code)) : plainAnswer(request, length, memory);
    if (faulty && faults_.wrongTransaction.load()) {
        uint16_t other = static_cast<uint16_t>(be16(request) + 1);
        out[0] = static_cast<uint8_t>(other >> 8);
        out[1] = static_cast<uint8_t>(other & 0xFF);
    }
    int oversized = faulty ? faults_.oversizedLength.load() : 0;
    if (oversized > 0) {
        // The body really is that long, so a client that trusts the field overruns its buffer.
        out.resize(kLengthFieldEnd + static_cast<size_t>(oversized), 0);
        out[4] = static_cast<uint8_t>((oversized >> 8) & 0xFF);
        out[5] = static_cast<uint8_t>(oversized & 0xFF);
    }
    return out;
}

std::unique_ptr<Protocol> makeFx5uProtocol() { return std::make_unique<Fx5uProtocol>(); }

namespace {

// An answer's length field, and as many bytes, beyond any a client should take.
const int kOversizedLength = 300;

const FaultSwitch kFx5uFaults[] = {
    {"exception",
     [](CommonFaults&, Protocol& p, bool on, long code) {
         Fx5uProtocol::faultsOf(p).exceptionCode = on ? static_cast<int>(code) : 0;
     },
     "--exception-code", " (code %ld)"},
    {"wrong-transaction", setFlag<Fx5uProtocol, &Fx5uFaults::wrongTransaction>, nullptr, nullptr},
    {"oversized-length",
     [](CommonFaults&, Protocol& p, bool on, long) {
         Fx5uProtocol::faultsOf(p).oversizedLength = on ? kOversizedLength : 0;
     },
     nullptr, nullptr},
};

const NumberOption kFx5uOptions[] = {
    {"--exception-code", 10, 1, 255, Fx5uProtocol::kIllegalDataAddress,
     "  --exception-code N   fx5u: the exception fault's code, 1-255 (default 2)\n", "--split", nullptr},
};

}  // namespace

const PlcKind kFx5uKind = {
    .name = "fx5u",
    .makeProtocol = makeFx5uProtocol,
    .faults = kFx5uFaults,
    .options = kFx5uOptions,
    .servesLines = false,
    .setStatusWord = nullptr,
};

}  // namespace plcsim
