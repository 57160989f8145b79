// Test pieces of the Siemens suites: a simulated Siemens PLC with a link
// opened to it, and the family's capture of the trace.
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "include/quelvo.h"
#include "tests/support/link_helpers.h"
#include "tests/support/trace_capture.h"
#include "tools/plcsim/protocol_siemens.h"
#include "tools/plcsim/simulator.h"

namespace siemens_test {

using plcsim::Bytes;

// The Siemens lines of the trace, from the log files and from standard output.
class TraceCapture : public ::TraceCapture {
public:
    TraceCapture() : ::TraceCapture("siemens", Output::LogFilesAndStdout) {}
};

// A simulator of the Siemens PLC with a link of the family opened to it.
class SiemensFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    void closeLink();
    // The bytes the simulator received, once `count` of them have come (bounded wait).
    Bytes bytesAfter(size_t count);

    std::unique_ptr<plcsim::Simulator> sim_;
    plcsim::SiemensProtocol* plc_ = nullptr;
    PlcHandle handle_ = -1;
    bool open_ = false;
};

}  // namespace siemens_test
