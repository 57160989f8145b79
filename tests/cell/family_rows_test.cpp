// The family table's rows: each one whole and consistent, no two naming the
// same family, and quelvoctl knowing each family by the row's kind name,
// status text and D registers.
#include <gtest/gtest.h>
#include <string.h>

#include <set>
#include <string>

#include "cell/cell_records.h"
#include "tools/quelvoctl/cell_kinds.h"

namespace {

std::string nameOf(const PlcFamily& family) { return family.kindName ? family.kindName : "(no kind name)"; }

TEST(FamilyRows, EachRowIsWhole) {
    ASSERT_GT(kPlcFamilyCount, 0u);
    for (size_t i = 0; i < kPlcFamilyCount; ++i) {
        const PlcFamily& family = *kPlcFamilies[i];
        SCOPED_TRACE(nameOf(family));
        ASSERT_NE(family.kindName, nullptr);
        EXPECT_GT(strlen(family.kindName), 0u);
        ASSERT_NE(family.links.consoleName, nullptr);
        EXPECT_NE(family.links.registry, nullptr);
        // Unload closes what a family record still holds through it.
        EXPECT_NE(family.links.closer, nullptr);
        const CellRoute& cell = family.cell;
        EXPECT_TRUE(cell.open && cell.setM && cell.sendString && cell.getM);
        // The cell reads the text into a buffer of kLongestStatusText characters.
        EXPECT_GE(cell.statusTextLength, 1u);
        EXPECT_LE(cell.statusTextLength, kLongestStatusText);
        for (int k = 0; k < kCellStatusFlags; ++k) {
            EXPECT_LT(cell.statusPositions.flag[k], cell.statusTextLength) << "status" << k;
        }
        // The cell calls getD and setD when, and only when, the row says there are D registers.
        EXPECT_EQ(cell.getD != nullptr, cell.hasDRegisters);
        EXPECT_EQ(cell.setD != nullptr, cell.hasDRegisters);
    }
}

// The cell finds a family by its type code, the tools by its kind name and the
// log by its console name: a second row with the same one would be unreachable.
TEST(FamilyRows, NoTwoRowsShareATypeKindNameOrConsoleName) {
    std::set<int32_t> types;
    std::set<std::string> kindNames;
    std::set<std::string> consoleNames = {kCellRegistryRow.consoleName};
    for (size_t i = 0; i < kPlcFamilyCount; ++i) {
        const PlcFamily& family = *kPlcFamilies[i];
        SCOPED_TRACE(nameOf(family));
        EXPECT_TRUE(types.insert(family.cell.type).second);
        EXPECT_TRUE(kindNames.insert(nameOf(family)).second);
        ASSERT_NE(family.links.consoleName, nullptr);
        EXPECT_TRUE(consoleNames.insert(family.links.consoleName).second);
        EXPECT_EQ(familyOfType(family.cell.type), &family);
    }
}

// Where quelvoctl reads flag k: "M<position>" on an M-bit status, "bit <position>" on a status word.
bool namesPosition(const std::string& source, int position) {
    std::string number = std::to_string(position);
    return source == "M" + number || source == "bit " + number;
}

TEST(FamilyRows, QuelvoctlKnowsEachFamilyAsItsRowDescribesIt) {
    EXPECT_EQ(kCellKindCount, kPlcFamilyCount) << "a kind row without a family row, or the other way round";
    for (size_t i = 0; i < kPlcFamilyCount; ++i) {
        const PlcFamily& family = *kPlcFamilies[i];
        SCOPED_TRACE(nameOf(family));
        const CellKind* kind = findCellKind(nameOf(family));
        ASSERT_NE(kind, nullptr);
        EXPECT_EQ(kind->type, family.cell.type);
        EXPECT_STREQ(kind->name, family.kindName);
        long long length = static_cast<long long>(family.cell.statusTextLength);
        EXPECT_EQ(kind->statusBits, length);
        EXPECT_EQ(checkReadBit(*kind, length - 1), "");
        EXPECT_NE(checkReadBit(*kind, length), "");
        for (int k = 0; k < kCellStatusFlags; ++k) {
            EXPECT_TRUE(namesPosition(flagSource(*kind, k), family.cell.statusPositions.flag[k]))
                << "status" << k << " read from " << flagSource(*kind, k);
        }
        EXPECT_EQ(kind->hasRegisters, family.cell.hasDRegisters);
        EXPECT_EQ(checkRegister(*kind, 0).empty(), family.cell.hasDRegisters) << checkRegister(*kind, 0);
    }
}

}  // namespace
