// Every table that needs a row for each PLC family has one: the test walks
// the family table and the vocabulary's PlcType codes and names the table that
// lacks a row, so that a new family cannot be left out of a suite, the fuzzers,
// the soak, the bench, plcsim, quelvoctl or a binding without this test saying
// where.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "bench/bench_peers.h"
#include "cell/cell_records.h"
#include "fuzz/fuzz_cell_kinds.h"
#include "tests/soak/soak_kinds.h"
#include "tests/support/console_lines.h"
#include "tests/support/family_traces.h"
#include "tests/support/plc_links.h"
#include "tests/support/sim_peer.h"
#include "tests/support/tcp_family_support.h"
#include "tools/plcsim/plc_kind.h"
#include "tools/quelvoctl/cell_kinds.h"

// The row by its kind name in the test's name and messages.
void PrintTo(const PlcFamily* family, std::ostream* out) { *out << family->kindName; }

namespace {

// One PlcType code with its identifier as source text. The binding checks search other languages'
// files for that spelling, so the name has to stay exactly as the vocabulary writes it.
struct TypeRow {
    const char* name;
    int32_t value;
};
// QUELVO_PLC_TYPES applies this to each of its entries: #name turns the identifier into a string
// and the trailing comma separates the rows, so a type added to that list reaches kTypes with no
// edit here.
#define QUELVO_TEST_TYPE_ROW(name, value) {#name, value},
const TypeRow kTypes[] = {QUELVO_PLC_TYPES(QUELVO_TEST_TYPE_ROW)};
#undef QUELVO_TEST_TYPE_ROW

// Takes a path relative to the source root. A file that cannot be opened records a failure but
// does not stop the test; the text comes back empty, so the caller's search then fails too and
// names the table concerned.
std::string sourceText(const std::string& path) {
    std::ifstream file(std::string(QUELVO_SOURCE_DIR) + "/" + path);
    EXPECT_TRUE(file) << "cannot read " << path;
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Never returns null, so the result can go straight into a message or a std::string. A family
// whose code is not in kTypes yields the placeholder.
const char* typeNameOf(int32_t value) {
    for (const TypeRow& type : kTypes) {
        if (type.value == value) return type.name;
    }
    return "(no PlcType)";
}

// The name plcsim gives the peer kind that stands in for a family.
std::string simKindOf(sim_peer::PeerKind peer) { return sim_peer::plcKind(peer).name; }

// Each TEST_P below runs once per row of the family table. The kind name is the key that joins the
// row to most of the other tables; the registry pointer, type code and console name serve for the
// rest.
class FamilyTables : public ::testing::TestWithParam<const PlcFamily*> {
protected:
    const PlcFamily& family() const { return *GetParam(); }
    std::string kind() const { return family().kindName; }
};

// googletest accepts only letters, digits and underscores in these names and wants them unique, so
// the kind names must keep to that.
std::string rowName(const ::testing::TestParamInfo<const PlcFamily*>& info) { return info.param->kindName; }

// Walks from the types to the rows. The parameterised tests go the other way and would not notice
// a type that has no row.
TEST(FamilyTablesOfTypes, EveryPlcTypeHasARowOfTheFamilyTable) {
    for (const TypeRow& type : kTypes) {
        EXPECT_NE(familyOfType(type.value), nullptr) << "families/family_table.cpp has no row of type " << type.name;
    }
}

// The load's and the unload's lines, in the order of the family table, the cell's last.
TEST(FamilyTablesOfTypes, TheConsoleLinesNameEveryRegistryInTheOrderOfTheTable) {
    // Must be an ASSERT: the comparisons below index kConsoleNames up to kPlcFamilyCount. With 3
    // families the list needs 4 lines, the families at 0 to 2 and the cell at 3.
    ASSERT_EQ(console_lines::kRegistryCount, kPlcFamilyCount + 1)
        << "tests/support/console_lines.h (kConsoleNames) lists another number of registries";
    for (size_t i = 0; i < kPlcFamilyCount; ++i) {
        EXPECT_STREQ(console_lines::kConsoleNames[i], kPlcFamilies[i]->links.consoleName)
            << "tests/support/console_lines.h (kConsoleNames), line " << i;
    }
    EXPECT_STREQ(console_lines::kConsoleNames[kPlcFamilyCount], kCellRegistryRow.consoleName);
}

TEST_P(FamilyTables, PlcsimAndQuelvoctlKnowTheKind) {
    const plcsim::PlcKind* sim = plcsim::findPlcKind(kind());
    EXPECT_NE(sim, nullptr) << "tools/plcsim/plc_kinds.cpp (plcsim's kinds) has no kind \"" << kind() << "\"";
    EXPECT_NE(findCellKind(kind()), nullptr)
        << "tools/quelvoctl/cell_kinds.cpp (quelvoctl's kinds) has no kind \"" << kind() << "\"";
}

TEST_P(FamilyTables, TheSuitesHaveAPeerForTheFamilyAndItsCell) {
    // A family needs both a direct link and a cell, so each has its own flag. The conditional in
    // the loop selects the flag that the assignment sets.
    bool link = false, cell = false;
    for (const plc_links::LinkType& type : plc_links::allLinkTypes()) {
        // Entries are matched by registry pointer, not by kind name, so that an entry served by
        // the wrong simulator is still found and reported by the next check.
        if (type.familyRegistry != family().links.registry) continue;
        EXPECT_EQ(simKindOf(type.peer), kind()) << "tests/support/plc_links.cpp: " << type.name
                                                << " is served by another kind (tests/support/sim_peer.cpp)";
        (type.cell ? cell : link) = true;
        if (type.cell) {
            EXPECT_EQ(type.cellType, family().cell.type) << type.name;
        }
    }
    EXPECT_TRUE(link) << "tests/support/plc_links.cpp (the suites' link types) has no link of kind \"" << kind()
                      << "\"";
    EXPECT_TRUE(cell) << "tests/support/plc_links.cpp (the suites' link types) has no cell of kind \"" << kind()
                      << "\"";
    EXPECT_NE(traceLinesOf(family().cell.type), nullptr)
        << "tests/support/family_traces.h has no trace lines for " << typeNameOf(family().cell.type);
    const plcsim::PlcKind* sim = plcsim::findPlcKind(kind());
    // An unknown kind is reported by PlcsimAndQuelvoctlKnowTheKind; here the null test only
    // prevents a dereference. A kind that serves no lines counts as TCP-only and must also be in
    // kTcpFamilies.
    if (sim && !sim->servesLines) {
        bool listed = false;
        for (const tcp_family::TcpFamily* tcp : tcp_family::kTcpFamilies) listed |= tcp->type == family().cell.type;
        EXPECT_TRUE(listed) << "tests/support/tcp_family_support.cpp (kTcpFamilies) lacks the TCP-only family \""
                            << kind() << "\"";
    }
}

TEST_P(FamilyTables, TheSoakKeepsTheFamilyAndItsCellBusy) {
    bool link = false, cell = false;
    for (const soak::SoakLink& soakLink : soak::kSoakLinks) {
        // Soak links are matched through the simulator kind that plays their PLC, and one entry of
        // each sort is enough.
        if (simKindOf(soakLink.plc) == kind()) (soakLink.cell ? cell : link) = true;
    }
    EXPECT_TRUE(link) << "tests/soak/soak_kinds.h (the soak's links) has no link of kind \"" << kind() << "\"";
    EXPECT_TRUE(cell) << "tests/soak/soak_kinds.h (the soak's links) has no cell of kind \"" << kind() << "\"";
}

TEST_P(FamilyTables, TheBenchMeasuresTheFamily) {
    bool listed = false;
    for (size_t i = 0; i < bench::kBenchPeerCount; ++i) listed |= simKindOf(bench::kBenchPeers[i].peer) == kind();
    EXPECT_TRUE(listed) << "bench/bench_peers.cpp (kBenchPeers) has no peer of kind \"" << kind() << "\"";
}

TEST_P(FamilyTables, TheFuzzersFeedTheFamily) {
    bool cell = false;
    for (const fuzzcell::Kind& fuzzKind : fuzzcell::kKinds) cell |= fuzzKind.type == family().cell.type;
    EXPECT_TRUE(cell) << "fuzz/fuzz_cell_kinds.h (the cell harness's kinds) has no cell of kind \"" << kind() << "\"";
    // The harness name is built from the kind name: a kind "abc" needs "fuzz_abc_answer" in the
    // CMake list.
    std::string harness = "fuzz_" + kind() + "_answer";
    EXPECT_NE(sourceText("fuzz/CMakeLists.txt").find(harness), std::string::npos)
        << "fuzz/CMakeLists.txt (quelvo_fuzz_harnesses) names no " << harness << " for the family's answers";
    // The console name doubles as the prefix of the family's C functions. The comma in the
    // searched text asks for the function's name as an argument in a list, which a direct call,
    // with its parenthesis, does not match.
    std::string prefix = family().links.consoleName;
    EXPECT_NE(sourceText("fuzz/fuzz_address.cpp").find(prefix + "_open,"), std::string::npos)
        << "fuzz/fuzz_address.cpp opens no " << prefix << "_open";
    EXPECT_NE(sourceText("fuzz/fuzz_hex_text.cpp").find(prefix + "_sendString,"), std::string::npos)
        << "fuzz/fuzz_hex_text.cpp sends no " << prefix << "_sendString";
}

// These are exact text searches, so quotes, spaces and commas in the binding files count:
// reformatting an entry there fails this test even if its meaning is unchanged.
TEST_P(FamilyTables, TheBindingsOpenACellOfTheKind) {
    std::string type = typeNameOf(family().cell.type);
    std::string python = sourceText("bindings/python/src/quelvo/cell.py");
    EXPECT_NE(python.find("\"" + kind() + "\": PlcType." + type + ","), std::string::npos)
        << "bindings/python/src/quelvo/cell.py (_KINDS) has no kind \"" << kind() << "\" for " << type;
    // The line end closes the number, so that a value of 1 is not satisfied by a line ending in
    // 12. The comma does the same in the C# search below.
    EXPECT_NE(python.find(type + " = " + std::to_string(family().cell.type) + "\n"), std::string::npos)
        << "bindings/python/src/quelvo/cell.py (PlcType) lacks " << type;
    EXPECT_NE(sourceText("bindings/dotnet/Quelvo.Net/Results.cs")
                  .find(type + " = " + std::to_string(family().cell.type) + ","),
              std::string::npos)
        << "bindings/dotnet/Quelvo.Net/Results.cs (PlcType) lacks " << type;
    EXPECT_NE(sourceText("bindings/dotnet/tests/QuelvoNetTests.cs").find("(\"" + kind() + "\", PlcType." + type + ","),
              std::string::npos)
        << "bindings/dotnet/tests/QuelvoNetTests.cs (Kinds) has no kind \"" << kind() << "\" for " << type;
    EXPECT_NE(sourceText("bindings/python/tests/test_quelvo.py").find("\"" + kind() + "\": KindRow("),
              std::string::npos)
        << "bindings/python/tests/test_quelvo.py (KIND_ROWS) has no kind \"" << kind() << "\"";
}

// The end pointer is exclusive. A new row in the family table gets its own instance of every
// TEST_P above.
INSTANTIATE_TEST_SUITE_P(EveryFamily, FamilyTables, ::testing::ValuesIn(kPlcFamilies, kPlcFamilies + kPlcFamilyCount),
                         rowName);

}  // namespace
