// The FX5U kind of the simulator: a Modbus TCP server with coils (M bits) and
// holding registers (D registers), answering functions 01, 03, 05 and 06.
#pragma once

#include <atomic>
#include <memory>

#include "simulator.h"

namespace plcsim {

// Faults of this kind; silence, closes, split and trailing bytes are CommonFaults.
struct Fx5uFaults {
    std::atomic<int> exceptionCode{0};          // non-zero: every request gets this exception answer
    std::atomic<bool> wrongTransaction{false};  // answers carry the request's identifier plus one
    std::atomic<int> oversizedLength{0};        // non-zero: answers announce this length field and send that many bytes
};

class Fx5uProtocol : public ProtocolWithFaults<Fx5uFaults> {
public:
    static const uint8_t kIllegalFunction = 0x01;
    static const uint8_t kIllegalDataAddress = 0x02;
    static const uint8_t kIllegalDataValue = 0x03;

    const char* name() const override { return "fx5u"; }
    size_t requestLength(const uint8_t* data, size_t length) override;
    Bytes answer(const uint8_t* request, size_t length, PlcMemory& memory) override;
};

std::unique_ptr<Protocol> makeFx5uProtocol();

}  // namespace plcsim
