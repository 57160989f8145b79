// Test pieces of the Siemens suites: a simulated Siemens PLC with a link
// opened to it, a count of connection attempts, and a capture of the trace.
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "include/quelvo.h"
#include "tests/support/platform_override.h"
#include "tools/plcsim/protocol_siemens.h"
#include "tools/plcsim/simulator.h"

namespace siemens_test {

using plcsim::Bytes;

// One trace pair as the log wrote it: the hex texts and the result.
struct TracePair {
    std::string request;
    std::string answer;
    int result;
};

// The Siemens trace lines written while it lives, from the daily files of the
// log directory and from standard output. One capture at a time.
class TraceCapture {
public:
    TraceCapture();
    ~TraceCapture();
    // Ends the capture and keeps the new lines of the file and of stdout.
    void finish();
    const std::vector<std::string>& fileLines() const { return fileLines_; }
    const std::vector<std::string>& stdoutLines() const { return stdoutLines_; }
    // The pairs of the file lines; a malformed or unpaired line fails the test.
    std::vector<TracePair> pairs() const;

private:
    size_t linesBefore_;
    bool capturing_;
    std::vector<std::string> fileLines_;
    std::vector<std::string> stdoutLines_;
};

// Counts socket creations and connects while it lives.
class ConnectCounter {
public:
    ConnectCounter();
    int attempts() const;

private:
    PlatformOverride override_;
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

std::string hexOf(const Bytes& bytes);
// A handle that no link of the family has.
PlcHandle unknownHandle();
int64_t millisecondsSince(int64_t startMs);

}  // namespace siemens_test
