// The cell's facts where they are stated twice on purpose or copied for users:
// plcsim's own map of the status flags against what the library reads from
// each family, and the labels file users copy against the vocabulary.
#include <gtest/gtest.h>
#include <string.h>

#include <fstream>
#include <string>
#include <vector>

#include "include/quelvo.h"
#include "include/quelvo_vocabulary.h"
#include "nlohmann/json.hpp"
#include "runtime/family.h"
#include "tools/plcsim/cell_model.h"
#include "tools/plcsim/plc_kind.h"

namespace {

int32_t flagOf(const PlcStatus& s, int k) {
    const int32_t flags[] = {s.status0,  s.status1,  s.status2,  s.status3, s.status4,  s.status5,
                             s.status6,  s.status7,  s.status8,  s.status9, s.status10, s.status11,
                             s.status12, s.status13, s.status14, s.status15};
    return flags[k];
}

// Where plcsim shows flag k, as a reader of the difference wants it named.
std::string plcsimPlace(const plcsim::PlcKind& kind, int k) {
    return kind.setStatusWord ? "bit " + std::to_string(k) + " of its status word"
                              : "M" + std::to_string(plcsim::CellModel::flagBit(k));
}

// plcsim shows each flag where its own map says, alone; the library, through
// each family's row, reads that flag and no other.
TEST(CellFacts, EachFamilyReadsEachFlagWherePlcsimShowsIt) {
    for (size_t f = 0; f < kPlcFamilyCount; ++f) {
        const PlcFamily& family = *kPlcFamilies[f];
        SCOPED_TRACE(family.kindName);
        const plcsim::PlcKind* kind = plcsim::findPlcKind(family.kindName);
        ASSERT_NE(kind, nullptr) << "plcsim has no kind " << family.kindName;
        plcsim::Simulator sim(kind->makeProtocol());
        ASSERT_TRUE(sim.startTcp());
        PlcHandle cell = -1;
        ASSERT_EQ(quelvoPlc_open(&cell, static_cast<PlcType>(family.cell.type), sim.address().c_str()), PLC_OK);
        for (int k = 0; k < plcsim::CellModel::kFlags; ++k) {
            sim.memory().clear();
            if (kind->setStatusWord) {
                kind->setStatusWord(sim.protocol(), static_cast<uint16_t>(1u << k));
            } else {
                sim.memory().setBit(plcsim::CellModel::flagBit(k), true);
            }
            PlcStatus status;
            memset(&status, 0, sizeof status);
            ASSERT_EQ(quelvoPlc_getPlcStatus(cell, &status), PLC_OK);
            std::string read;
            for (int j = 0; j < plcsim::CellModel::kFlags; ++j) {
                if (flagOf(status, j)) read += " status" + std::to_string(j);
            }
            EXPECT_EQ(read, " status" + std::to_string(k))
                << "plcsim shows status" << k << " in " << plcsimPlace(*kind, k) << "; the library's "
                << family.kindName << " row reads it at position "
                << static_cast<int>(family.cell.statusPositions.flag[k])
                << " and finds:" << (read.empty() ? " no flag" : read);
        }
        EXPECT_EQ(quelvoPlc_close(cell), PLC_OK);
    }
}

// The labels file that plcsim ships for quelvoctl serve holds the
// vocabulary's labels, each flag once, and nothing else.
TEST(CellFacts, TheLabelsFileHoldsTheVocabularysLabels) {
    std::ifstream in(QUELVO_CELL_LABELS);
    ASSERT_TRUE(in) << QUELVO_CELL_LABELS;
    nlohmann::json file = nlohmann::json::parse(in, nullptr, false);
    ASSERT_TRUE(file.is_object()) << QUELVO_CELL_LABELS;
    struct Flag {
        int number;
        const char* label;
    };
#define FLAG_ROW(flag, mBit, label) {flag, label},
    const Flag vocabulary[] = {QUELVO_CELL_FLAGS(FLAG_ROW)};
#undef FLAG_ROW
    for (const Flag& flag : vocabulary) {
        std::string name = "status" + std::to_string(flag.number);
        ASSERT_TRUE(file.contains(name)) << QUELVO_CELL_LABELS << " lacks " << name << " (\"" << flag.label << "\")";
        EXPECT_EQ(file[name], std::string(flag.label)) << name << " in " << QUELVO_CELL_LABELS;
    }
    EXPECT_EQ(file.size(), sizeof vocabulary / sizeof vocabulary[0]) << file.dump();
}

}  // namespace
