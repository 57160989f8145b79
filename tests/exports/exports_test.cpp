// The vocabulary table against what cannot include it: exports/quelvo.def, the
// export table the DLL is linked from, and the argument bytes of each export.
#include <gtest/gtest.h>
#include <string.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "family.h"
#include "quelvo_vocabulary.h"

namespace {

// Checks three things about the vocabulary table by expanding its macros into plain records. The
// export rows become one static list holding each name, its stated byte count and a count deduced
// from the declared function's own type. One test turns that list into .def lines and compares
// them with the file as sets, in both directions; another compares the two counts. The last test
// expands the operation rows and requires unique bits and unique, well-formed names.
struct Export {
    std::string name;
    int bytes;       // as the table gives it
    int fromParams;  // as the parameters of the declaration add up on 32-bit Windows
};

// A 32-bit stdcall call pops 4 bytes per pointer and per value of up to 4 bytes.
template <typename T>
constexpr int stackBytes() {
    // Pointers are counted as 4 whatever the build, since sizeof would give 8 in a 64-bit one.
    // Other types round up to a multiple of 4: 1 byte gives (1 + 3) / 4 * 4 = 4, and 8 bytes give
    // 11 / 4 * 4 = 8.
    return std::is_pointer<T>::value ? 4 : static_cast<int>((sizeof(T) + 3) / 4 * 4);
}
template <typename Result, typename... Params>
constexpr int argumentBytes(Result(QUELVO_CALL*)(Params...)) {
    // The leading 0 lets an export without parameters count as 0; a bare fold over + does not
    // compile for an empty pack.
    return (0 + ... + stackBytes<Params>());
}

const std::vector<Export>& tableExports() {
#define QUELVO_TEST_EXPORT(type, name, parameters, bytes) {#name, bytes, argumentBytes(&::name)},
    static const std::vector<Export> exports = {QUELVO_EXPORTS(QUELVO_TEST_EXPORT)};
#undef QUELVO_TEST_EXPORT
    return exports;
}

// For a name f with 8 bytes this gives "_f@8 = f@8", without the file's two-space indent.
std::string defLine(const Export& e) {
    std::string decorated = e.name + "@" + std::to_string(e.bytes);
    return "_" + decorated + " = " + decorated;
}

std::string joined(const std::set<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += "\n  " + line;
    return text;
}

TEST(Exports, TheDefFileListsExactlyTheTablesExports) {
    std::ifstream def(QUELVO_DEF_FILE);
    ASSERT_TRUE(def) << "cannot read " << QUELVO_DEF_FILE;
    std::set<std::string> expected;
    for (const Export& e : tableExports()) {
        EXPECT_TRUE(expected.insert(defLine(e)).second) << e.name << " is twice in the table";
    }
    // Only the shape is checked here; whether both sides agree in name and number comes out in the
    // set comparison.
    const std::regex entry("^  _\\w+@\\d+ = \\w+@\\d+$");
    std::set<std::string> listed;
    std::string line;
    int number = 0;
    while (std::getline(def, line)) {
        ++number;
        if (line.empty() || line[0] == ';' || line == "LIBRARY quelvo.dll" || line == "EXPORTS") continue;
        EXPECT_TRUE(std::regex_match(line, entry))
            << QUELVO_DEF_FILE << ":" << number << " is not an export line '  _name@N = name@N': " << line;
        // Dropping the two indent spaces makes the text comparable with defLine.
        EXPECT_TRUE(listed.insert(line.substr(2)).second) << QUELVO_DEF_FILE << ":" << number << " twice: " << line;
    }
    std::set<std::string> missing, extra;
    for (const std::string& e : expected) {
        if (!listed.count(e)) missing.insert(e);
    }
    for (const std::string& l : listed) {
        if (!expected.count(l)) extra.insert(l);
    }
    EXPECT_TRUE(missing.empty()) << "exports of quelvo_vocabulary.h missing from " << QUELVO_DEF_FILE << ":"
                                 << joined(missing);
    EXPECT_TRUE(extra.empty()) << "lines of " << QUELVO_DEF_FILE
                               << " that are no export of quelvo_vocabulary.h:" << joined(extra);
}

TEST(Exports, EachExportsByteCountIsWhatItsParametersTakeOn32BitWindows) {
    for (const Export& e : tableExports()) {
        EXPECT_EQ(e.bytes, e.fromParams) << e.name;
    }
}

struct Named {
    std::string suffix;
    int bit;
    std::string name;
};

std::vector<Named> namedOperations() {
#define QUELVO_TEST_NAMED(suffix, bit, name, help) {#suffix, bit, name},
// These rows carry a fifth column, so they need a macro of their own.
#define QUELVO_TEST_MODE_ROW(suffix, bit, name, help, note) {#suffix, bit, name},
    return {QUELVO_CELL_COMMANDS(QUELVO_TEST_NAMED) QUELVO_CELL_TEST_MODE(QUELVO_TEST_MODE_ROW)
                QUELVO_CELL_MODES(QUELVO_TEST_NAMED)};
#undef QUELVO_TEST_NAMED
#undef QUELVO_TEST_MODE_ROW
}

TEST(Exports, NamedOperationsHaveTheirOwnBitAndName) {
    std::map<int, std::string> bits;
    std::map<std::string, std::string> names;
    const std::regex toolName("[a-z]+(-[a-z]+)*");
    for (const Named& n : namedOperations()) {
        // emplace keeps the earlier entry when the key is taken, so the message can name its
        // holder.
        auto bit = bits.emplace(n.bit, n.suffix);
        EXPECT_TRUE(bit.second) << n.suffix << " writes M" << n.bit << " as " << bit.first->second << " does";
        auto name = names.emplace(n.name, n.suffix);
        EXPECT_TRUE(name.second) << n.suffix << " is named '" << n.name << "' as " << name.first->second << " is";
        EXPECT_TRUE(std::regex_match(n.name, toolName)) << n.suffix << ": '" << n.name << "'";
    }
}

// What this test knows of each family's cell program, written from what the
// cell does there: whether its status flags are M bits, which no command may
// write, and the bits it writes for test mode when it carries test mode its
// own way rather than through the vocabulary's bit.
struct FamilyBits {
    const char* kindName;  // the family's row
    bool statusIsMBits;
    std::vector<std::pair<std::string, int>> ownTestModeBits;
};

const FamilyBits kFamilyBits[] = {
    {"fx", true, {}},
    {"fx5u", true, {}},
    // The program's status word is not its M bits; test mode is two command bits.
    {"siemens", false, {{"test mode on", 9}, {"test mode off", 8}}},
};

const FamilyBits* bitsOf(const PlcFamily& family) {
    for (const FamilyBits& bits : kFamilyBits) {
        if (strcmp(bits.kindName, family.kindName) == 0) return &bits;
    }
    return nullptr;
}

// A new command needs a bit that no other command writes and no status flag
// reads, on every family: each clash is named with its family.
TEST(Exports, NoCommandWritesABitThatAnotherCommandOrAStatusFlagUsesOnAnyFamily) {
    for (size_t i = 0; i < kPlcFamilyCount; ++i) {
        const PlcFamily& family = *kPlcFamilies[i];
        const FamilyBits* facts = bitsOf(family);
        ASSERT_NE(facts, nullptr) << "family " << family.kindName << " has no row in kFamilyBits";
        EXPECT_EQ(family.cell.setTestMode != nullptr, !facts->ownTestModeBits.empty())
            << family.kindName << ": its row and kFamilyBits disagree on how it switches test mode";
        std::vector<std::pair<std::string, int>> writes;
#define QUELVO_TEST_WRITE(suffix, bit, name, help) writes.push_back({"quelvoPlc_" #suffix, bit});
#define QUELVO_TEST_TEST_MODE(suffix, bit, name, help, note) \
    if (facts->ownTestModeBits.empty()) writes.push_back({"quelvoPlc_" #suffix, bit});
        QUELVO_CELL_COMMANDS(QUELVO_TEST_WRITE)
        QUELVO_CELL_MODES(QUELVO_TEST_WRITE)
        QUELVO_CELL_TEST_MODE(QUELVO_TEST_TEST_MODE)
#undef QUELVO_TEST_WRITE
#undef QUELVO_TEST_TEST_MODE
        for (const auto& own : facts->ownTestModeBits) writes.push_back(own);

        std::map<int, std::string> used;
        if (facts->statusIsMBits) {
            for (int k = 0; k < kCellStatusFlags; ++k) {
                used[family.cell.statusPositions.flag[k]] = "the status flag status" + std::to_string(k);
            }
        }
        for (const auto& write : writes) {
            auto bit = used.emplace(write.second, write.first);
            EXPECT_TRUE(bit.second) << "on " << family.kindName << ", " << write.first << " writes bit " << write.second
                                    << ", which " << bit.first->second << " uses";
        }
    }
}

}  // namespace
