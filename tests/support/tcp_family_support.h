// The TCP-only families as one table, for the behaviour they share: each row
// says how to open, close and exchange on a link of the family, what its first
// M-bit write sends, and an answer to prepare and read back.
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "include/quelvo.h"
#include "tests/support/library_records.h"
#include "tests/support/link_helpers.h"
#include "tests/support/trace_capture.h"
#include "tools/plcsim/simulator.h"

namespace tcp_family {

struct TcpFamily {
    const char* name;
    PlcType type;  // names the family's row of the family table
    std::unique_ptr<plcsim::Protocol> (*protocol)();
    PlcResult(QUELVO_CALL* open)(PlcHandle* handle, const char* address);
    PlcResult(QUELVO_CALL* close)(PlcHandle handle);
    // Writes 1 to the bit.
    PlcResult (*setM)(PlcHandle handle, int32_t bit);
    // The request of the first setM on a new link.
    std::string (*setMRequest)(int32_t bit);
    // An exchange that waits for its answer (the close-while-waiting case).
    PlcResult (*waitingExchange)(PlcHandle handle);
    // Puts a known value into the simulated PLC, and reads it back through the link.
    void (*prepareAnswer)(plcsim::Simulator& sim);
    void (*expectPreparedAnswer)(PlcHandle handle);
    // Runs every operation of the family once; each must succeed.
    void (*runEveryOperation)(PlcHandle handle);
};

inline void PrintTo(const TcpFamily* family, std::ostream* out) { *out << family->name; }
std::string familyName(const ::testing::TestParamInfo<const TcpFamily*>& info);

// Every TCP-only family, for the suites that run on each of them;
// family_tables_test names a TCP-only family of the family table missing here.
extern const std::vector<const TcpFamily*> kTcpFamilies;

// The family's lines of the trace, from the log files and from standard output.
class FamilyTrace : public ::TraceCapture {
public:
    explicit FamilyTrace(const TcpFamily& family);
};

// A simulated PLC of the family with a link opened to it.
class TcpFamilyTest : public ::testing::TestWithParam<const TcpFamily*> {
protected:
    void SetUp() override;
    void TearDown() override;
    const TcpFamily& family() const { return *GetParam(); }
    const PlcFamily& row() const;
    void openLink();
    void closeLink();
    // The records the family's registry lists.
    uint32_t listedLinks() const;

    std::unique_ptr<plcsim::Simulator> sim_;
    PlcHandle handle_ = -1;
    bool open_ = false;
};

}  // namespace tcp_family
