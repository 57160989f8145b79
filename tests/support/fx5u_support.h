// Test pieces of the FX5U suites: a simulated FX5U with a link opened to it,
// a peer with canned answers, and the family's capture of the frame trace.
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "include/quelvo.h"
#include "tests/support/link_helpers.h"
#include "tests/support/trace_capture.h"
#include "tools/plcsim/protocol_fx5u.h"
#include "tools/plcsim/simulator.h"

namespace fx5u_test {

using plcsim::Bytes;

// Answers every request with an MBAP header echoing its identifier and unit
// around a fixed PDU; announcedLength, when set, replaces the length field.
class CannedFx5u : public plcsim::Protocol {
public:
    explicit CannedFx5u(Bytes pdu, int announcedLength = -1) : pdu_(std::move(pdu)), announced_(announcedLength) {}
    const char* name() const override { return "fx5u-canned"; }
    size_t requestLength(const uint8_t* data, size_t length) override;
    Bytes answer(const uint8_t* request, size_t length, plcsim::PlcMemory& memory) override;

private:
    Bytes pdu_;
    int announced_;
};

// The FX5U lines of the trace, from the log files and from standard output.
class TraceCapture : public ::TraceCapture {
public:
    TraceCapture() : ::TraceCapture("mitsubishiFX5U", Output::LogFilesAndStdout) {}
};

// A simulator with a link of the family opened to it.
class Fx5uFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Starts a simulator for the protocol and opens a link to it (closing any before).
    void serve(std::unique_ptr<plcsim::Protocol> protocol);
    void closeLink();
    // The requests the simulator received, once `count` have arrived (bounded wait).
    std::vector<Bytes> requestsAfter(size_t count);
    // The identifier the link's next built request carries.
    uint16_t counterOfLink();
    void setCounterOfLink(uint16_t value);

    std::unique_ptr<plcsim::Simulator> sim_;
    plcsim::Fx5uProtocol* fx5u_ = nullptr;  // the default protocol, for its faults
    PlcHandle handle_ = -1;
    bool open_ = false;
};

// The 12-byte request a family operation builds.
Bytes request(uint16_t transaction, uint8_t function, uint16_t address, uint16_t value);

}  // namespace fx5u_test
