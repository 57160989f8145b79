// The FX programming-port kind of the simulator: ENQ/ACK and STX..ETX frames
// with M bits and D registers, over TCP or a serial line.
#pragma once

#include <atomic>
#include <memory>

#include "simulator.h"

namespace plcsim {

// Faults of this kind; silence, closes and split answers are CommonFaults.
struct FxFaults {
    std::atomic<bool> nak{false};          // every request is answered NAK
    std::atomic<bool> badChecksum{false};  // read answers carry a wrong checksum
    std::atomic<bool> highStart{false};    // read answers start with 0x82 instead of STX
    std::atomic<bool> earlyEtx{false};     // read answers have their ETX one byte early
};

class FxProtocol : public ProtocolWithFaults<FxFaults> {
public:
    static constexpr uint8_t kEnq = 0x05;
    static constexpr uint8_t kAck = 0x06;
    static constexpr uint8_t kNak = 0x15;
    static constexpr uint8_t kStx = 0x02;
    static constexpr uint8_t kTcpStart = 0x82;
    static constexpr uint8_t kEtx = 0x03;

    const char* name() const override { return "fx"; }
    size_t requestLength(const uint8_t* data, size_t length) override;
    Bytes answer(const uint8_t* request, size_t length, PlcMemory& memory) override;
};

std::unique_ptr<Protocol> makeFxProtocol();

// A framed FX answer or request: start byte, body, ETX, checksum characters.
Bytes fxFrame(uint8_t start, const std::string& body);

}  // namespace plcsim
