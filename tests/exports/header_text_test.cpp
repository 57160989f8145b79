// quelvo.h against the vocabulary: the prototypes and enums a C user reads
// there are written out by hand, so each is compared with its table row,
// as text (name, return type, parameters in order, the M bit a command's
// comment names) and as a type.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "quelvo_vocabulary.h"

namespace {

// "PlcHandle * handle" and "PlcHandle*handle" alike: "PlcHandle* handle".
std::string normalized(const std::string& text) {
    std::string spaced = std::regex_replace(text, std::regex("\\s*\\*\\s*"), "* ");
    spaced = std::regex_replace(spaced, std::regex("\\s+"), " ");
    size_t first = spaced.find_first_not_of(' ');
    if (first == std::string::npos) return "";
    return spaced.substr(first, spaced.find_last_not_of(' ') - first + 1);
}

std::vector<std::string> parameterList(const std::string& inside) {
    std::vector<std::string> parameters;
    std::stringstream in(inside);
    for (std::string p; std::getline(in, p, ',');) parameters.push_back(normalized(p));
    return parameters;
}

std::string joinedParameters(const std::vector<std::string>& parameters) {
    std::string text;
    for (const std::string& p : parameters) text += (text.empty() ? "" : ", ") + p;
    return "(" + text + ")";
}

struct Prototype {
    std::string returnType;
    std::string name;
    std::vector<std::string> parameters;
    int noteBit;  // the M bit of a trailing "/* M<bit>" comment, -1 without one
};

std::string declaration(const Prototype& p) { return p.returnType + " " + p.name + joinedParameters(p.parameters); }

const std::vector<Prototype>& vocabularyExports() {
#define QUELVO_TEST_EXPORT(type, name, parameters, bytes) \
    {normalized(#type), #name, parameterList(std::string(#parameters).substr(1, sizeof #parameters - 3)), -1},
    static const std::vector<Prototype> exports = {QUELVO_EXPORTS(QUELVO_TEST_EXPORT)};
#undef QUELVO_TEST_EXPORT
    return exports;
}

// The M bit of each named command and mode setter, by export name.
std::map<std::string, int> namedBits() {
#define QUELVO_TEST_BIT(suffix, bit, name, help) {"quelvoPlc_" #suffix, bit},
    return {QUELVO_CELL_COMMANDS(QUELVO_TEST_BIT) QUELVO_CELL_MODES(QUELVO_TEST_BIT)};
#undef QUELVO_TEST_BIT
}

struct Enumerator {
    std::string name;
    long value;
};

std::vector<Enumerator> vocabularyEnum(const std::string& tag) {
#define QUELVO_TEST_RESULT(name, value, meaning) {#name, value},
#define QUELVO_TEST_TYPE(name, value) {#name, value},
    if (tag == "PlcResultCode") return {QUELVO_RESULTS(QUELVO_TEST_RESULT)};
    return {QUELVO_PLC_TYPES(QUELVO_TEST_TYPE)};
#undef QUELVO_TEST_RESULT
#undef QUELVO_TEST_TYPE
}

// What the header text declares: its comments blanked (newlines kept), except
// that a comment right after a prototype may name its M bit.
struct HeaderText {
    std::vector<Prototype> prototypes;
    std::map<std::string, std::vector<Enumerator>> enums;
};

HeaderText parseHeader(const std::string& text) {
    std::string code = text;
    for (size_t at = code.find("/*"); at != std::string::npos; at = code.find("/*", at)) {
        size_t end = code.find("*/", at + 2);
        end = end == std::string::npos ? code.size() : end + 2;
        for (size_t i = at; i < end; ++i) {
            if (code[i] != '\n') code[i] = ' ';
        }
        at = end;
    }
    HeaderText header;
    const std::regex prototype("QUELVO_API\\s+([\\w\\s\\*]+?)\\s*QUELVO_CALL\\s+(\\w+)\\s*\\(([^)]*)\\)\\s*;");
    const std::regex note("^[ \\t]*/\\*\\s*M(\\d+)\\b");
    for (std::sregex_iterator m(code.begin(), code.end(), prototype), end; m != end; ++m) {
        Prototype p{normalized((*m)[1]), (*m)[2], parameterList((*m)[3]), -1};
        std::smatch bit;
        size_t lineEnd = m->position() + m->length();
        std::string after = text.substr(lineEnd, text.find('\n', lineEnd) - lineEnd);
        if (std::regex_search(after, bit, note)) p.noteBit = std::stoi(bit[1]);
        header.prototypes.push_back(p);
    }
    const std::regex enumBlock("enum\\s+(\\w+)\\s*\\{([^}]*)\\}");
    const std::regex enumerator("(\\w+)\\s*=\\s*(-?\\d+)");
    for (std::sregex_iterator m(code.begin(), code.end(), enumBlock), end; m != end; ++m) {
        std::string body = (*m)[2];
        std::vector<Enumerator>& values = header.enums[(*m)[1]];
        for (std::sregex_iterator e(body.begin(), body.end(), enumerator); e != end; ++e) {
            values.push_back({(*e)[1], std::stol((*e)[2])});
        }
    }
    return header;
}

// Every way the header text departs from the vocabulary, one line each.
std::vector<std::string> headerDifferences(const std::string& text) {
    HeaderText header = parseHeader(text);
    std::vector<std::string> differences;
    std::map<std::string, size_t> declared;
    for (size_t i = 0; i < header.prototypes.size(); ++i) {
        if (!declared.emplace(header.prototypes[i].name, i).second)
            differences.push_back(header.prototypes[i].name + " is declared twice");
    }
    std::map<std::string, int> bits = namedBits();
    size_t previous = 0;
    std::string previousName;
    for (const Prototype& want : vocabularyExports()) {
        auto found = declared.find(want.name);
        if (found == declared.end()) {
            differences.push_back("no prototype of " + want.name + ": the vocabulary has " + declaration(want));
            continue;
        }
        const Prototype& got = header.prototypes[found->second];
        if (got.returnType != want.returnType)
            differences.push_back(want.name + " returns " + got.returnType + ", the vocabulary's " + want.returnType);
        if (got.parameters != want.parameters)
            differences.push_back(want.name + " takes " + joinedParameters(got.parameters) + ", the vocabulary's " +
                                  joinedParameters(want.parameters));
        auto bit = bits.find(want.name);
        if (bit != bits.end() && got.noteBit != bit->second)
            differences.push_back(want.name + "'s comment names M" + std::to_string(got.noteBit) +
                                  ", the vocabulary's bit is M" + std::to_string(bit->second));
        if (!previousName.empty() && found->second < previous)
            differences.push_back(want.name + " comes before " + previousName + ", unlike in the vocabulary");
        previous = found->second;
        previousName = want.name;
    }
    for (const Prototype& p : header.prototypes) {
        bool known = false;
        for (const Prototype& want : vocabularyExports()) known = known || want.name == p.name;
        if (!known) differences.push_back(p.name + " is declared but is no export of the vocabulary");
    }
    for (const char* tag : {"PlcResultCode", "PlcTypeCode"}) {
        std::vector<Enumerator> want = vocabularyEnum(tag);
        const std::vector<Enumerator>& got = header.enums[tag];
        for (size_t i = 0; i < want.size() || i < got.size(); ++i) {
            std::string wantText = i < want.size() ? want[i].name + " = " + std::to_string(want[i].value) : "nothing";
            std::string gotText = i < got.size() ? got[i].name + " = " + std::to_string(got[i].value) : "nothing";
            if (wantText != gotText)
                differences.push_back(std::string("enum ") + tag + " entry " + std::to_string(i + 1) + " is " +
                                      gotText + ", the vocabulary's " + wantText);
        }
    }
    return differences;
}

std::string headerText() {
    std::ifstream in(QUELVO_HEADER_FILE, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

std::string lines(const std::vector<std::string>& differences) {
    std::string text;
    for (const std::string& d : differences) text += "\n  " + d;
    return text;
}

TEST(Header, EveryPrototypeAndEnumIsTheVocabularys) {
    std::string text = headerText();
    ASSERT_FALSE(text.empty()) << "cannot read " << QUELVO_HEADER_FILE;
    std::vector<std::string> differences = headerDifferences(text);
    EXPECT_TRUE(differences.empty()) << QUELVO_HEADER_FILE
                                     << " departs from quelvo_vocabulary.h:" << lines(differences);
    EXPECT_EQ(parseHeader(text).prototypes.size(), vocabularyExports().size());
}

// The declarations the compiler sees are the table's, type for type, and so are the enum values.
TEST(Header, EveryDeclarationHasTheTablesType) {
#define QUELVO_TEST_TYPE(type, name, parameters, bytes) \
    EXPECT_TRUE((std::is_same<decltype(&::name), type(QUELVO_CALL*) parameters>::value)) << #name;
    QUELVO_EXPORTS(QUELVO_TEST_TYPE)
#undef QUELVO_TEST_TYPE
#define QUELVO_TEST_RESULT(name, value, meaning) EXPECT_EQ(name, value) << #name;
#define QUELVO_TEST_PLC_TYPE(name, value) EXPECT_EQ(name, value) << #name;
    QUELVO_RESULTS(QUELVO_TEST_RESULT)
    QUELVO_PLC_TYPES(QUELVO_TEST_PLC_TYPE)
#undef QUELVO_TEST_RESULT
#undef QUELVO_TEST_PLC_TYPE
}

// The comparison itself: a header broken in each way is refused, with the difference named.
TEST(Header, ABrokenHeaderIsRefusedWithItsDifferenceNamed) {
    const std::string text = headerText();
    struct Case {
        const char* from;
        const char* to;
        const char* named;
    };
    const Case cases[] = {
        {"mitsubishiPlc_getD(PlcHandle handle, int32_t reg, int32_t* value)",
         "mitsubishiPlc_getD(PlcHandle handle, int32_t reg, int32_t value)",
         "mitsubishiPlc_getD takes (PlcHandle handle, int32_t reg, int32_t value)"},
        {"siemensPlc_setM(PlcHandle handle, int32_t bit)", "siemensPlc_setM(int32_t bit, PlcHandle handle)",
         "siemensPlc_setM takes (int32_t bit, PlcHandle handle)"},
        {"int32_t QUELVO_CALL quelvoPlc_comparePlcStatus", "PlcResult QUELVO_CALL quelvoPlc_comparePlcStatus",
         "quelvoPlc_comparePlcStatus returns PlcResult"},
        {"QUELVO_API PlcResult QUELVO_CALL quelvoPlc_a_stop(PlcHandle handle);", "",
         "no prototype of quelvoPlc_a_stop"},
        {"/* M15 */", "/* M16 */", "quelvoPlc_openDoor's comment names M16"},
        {"QUELVO_API PlcResult QUELVO_CALL siemensPlc_close(PlcHandle handle);",
         "QUELVO_API PlcResult QUELVO_CALL siemensPlc_close(PlcHandle handle);\n"
         "QUELVO_API PlcResult QUELVO_CALL siemensPlc_setD(PlcHandle handle, int32_t reg, int32_t value);",
         "siemensPlc_setD is declared but is no export"},
        {"PLC_BAD_RESPONSE = 6", "PLC_BAD_RESPONSE = 8", "PLC_BAD_RESPONSE = 8, the vocabulary's PLC_BAD_RESPONSE = 6"},
        {"PLC_TYPE_SIEMENS = 1,", "", "the vocabulary's PLC_TYPE_SIEMENS = 1"},
    };
    for (const Case& c : cases) {
        size_t at = text.find(c.from);
        ASSERT_NE(at, std::string::npos) << "no '" << c.from << "' in the header";
        std::string broken = text;
        broken.replace(at, strlen(c.from), c.to);
        std::string found = lines(headerDifferences(broken));
        EXPECT_NE(found.find(c.named), std::string::npos) << c.to << ":" << found;
    }
}

}  // namespace
