// A silent PLC behind a cell: the family's time-out reaches the host unchanged.
#include <gtest/gtest.h>

#include "cell_fixture.h"

namespace {

class SilentCell : public CellFixture, public ::testing::WithParamInterface<CellKind> {};

TEST_P(SilentCell, NamedOperationTimesOut) {
    PlcHandle h = openCell(GetParam().type);
    simFor(GetParam().type).faults().silent = true;
    EXPECT_EQ(quelvoPlc_closeDoor(h), PLC_TIMEOUT);
}

INSTANTIATE_TEST_SUITE_P(EveryKind, SilentCell, ::testing::ValuesIn(kCellKinds),
                         [](const ::testing::TestParamInfo<CellKind>& info) { return std::string(info.param.name); });

}  // namespace
