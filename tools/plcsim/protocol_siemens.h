// The Siemens kind of the simulator: the PLC program that answers the
// command protocol of a few raw bytes over TCP.
#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>

#include "simulator.h"

namespace plcsim {

// Faults of this kind; silence, closes, split answers and trailing bytes are CommonFaults.
struct SiemensFaults {
    std::atomic<bool> wrongFirstByte{false};  // answers start with the complement of the command byte
};

// Requests and answers:
//   02 n   set M bit n   -> 02
//   01 03  read status   -> 01, status byte 1 (bits 0-7 of the word), status byte 2 (bits 8-15)
//   other                -> the request's first byte
// A set-M request sets M bit n in the shared memory and leaves the status
// word alone: the status is the program's output, set only by the user with
// setStatus(). The protocol has no length field, so a request is framed by
// its first byte: 02 and 01 take two bytes (a lone 02 or 01 waits for its
// second byte), anything else is all that has arrived, as one raw request.
class SiemensProtocol : public ProtocolWithFaults<SiemensFaults> {
public:
    static const uint8_t kSetM = 0x02;
    static const uint8_t kReadStatus = 0x01;
    static const uint8_t kStatusOperand = 0x03;

    const char* name() const override { return "siemens"; }
    size_t requestLength(const uint8_t* data, size_t length) override;
    Bytes answer(const uint8_t* request, size_t length, PlcMemory& memory) override;

    void setStatus(uint16_t word) { status_ = word; }
    uint16_t status() const { return status_; }

private:
    std::atomic<uint16_t> status_{0};
};

std::unique_ptr<Protocol> makeSiemensProtocol();

}  // namespace plcsim
