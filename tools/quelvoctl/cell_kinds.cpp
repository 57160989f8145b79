// The PLC kinds' rows.
#include "cell_kinds.h"

#include <vector>

#include "quelvo_vocabulary.h"

namespace {

// The Mitsubishi kinds read the flags from their M bits, as the library
// does; Siemens sends the 16 flags as a status word.
const int kMitsubishiFlagBits[kFlagCount] = {QUELVO_CELL_FLAGS(QUELVO_FLAG_M_BIT)};
const int kSiemensFlagBits[kFlagCount] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

}  // namespace

// Designated initializers must follow the field order of CellKind, and a field left out of a row
// becomes zero, null or false without an error. The rows' order shows in the help texts, and
// statusBlocks takes row 0 as the one the others are compared with.
const CellKind kCellKinds[] = {
    {.type = PLC_TYPE_MITSUBISHI_FX5U,
     .name = "fx5u",
     .title = "FX5U",
     .statusBits = 160,
     .bitPrefix = "M",
     .statusBlock = "M0..M159",
     .flagBits = kMitsubishiFlagBits,
     .hasRegisters = true,
     .highestRegister = 65535,
     .opensSerial = false,
     .takesBitValues = true},
    {.type = PLC_TYPE_MITSUBISHI,
     .name = "fx",
     .title = "FX",
     .statusBits = 160,
     .bitPrefix = "M",
     .statusBlock = "M0..M159",
     .flagBits = kMitsubishiFlagBits,
     .hasRegisters = true,
     // Registers are addressed as 0x1000 + 2 * n within a 16-bit device address.
     .highestRegister = (0xFFFF - 0x1000) / 2,
     .opensSerial = true,
     .takesBitValues = true},
    {.type = PLC_TYPE_SIEMENS,
     .name = "siemens",
     .title = "Siemens",
     .statusBits = 16,
     .bitPrefix = "bit ",
     .statusBlock = "status bit 0..15",
     .flagBits = kSiemensFlagBits,
     .hasRegisters = false,
     .highestRegister = 0,
     .opensSerial = false,
     .takesBitValues = false},
};
// Counted here because the header declares the array without a length, so sizeof works only where
// the rows are visible.
const size_t kCellKindCount = sizeof kCellKinds / sizeof kCellKinds[0];

// The match is exact and case-sensitive: "fx5u" is found, the title "FX5U" is not. The pointer
// leads into the static table, so the caller neither frees it nor loses it.
const CellKind* findCellKind(const std::string& text) {
    for (size_t i = 0; i < kCellKindCount; ++i) {
        if (text == kCellKinds[i].name) return &kCellKinds[i];
    }
    return nullptr;
}

std::string cellKindNames(const char* separator, const char* lastSeparator, bool (*accepted)(const CellKind& kind)) {
    // The names are collected first because the last separator can be placed only once the
    // filtered count is known. With three names, i = 1 gets separator and i = 2 gets
    // lastSeparator; one name gets neither, and none gives an empty text.
    std::vector<const char*> names;
    for (size_t i = 0; i < kCellKindCount; ++i) {
        if (!accepted || accepted(kCellKinds[i])) names.push_back(kCellKinds[i].name);
    }
    std::string text;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += i + 1 == names.size() ? lastSeparator : separator;
        text += names[i];
    }
    return text;
}

// flag is used as an index unchecked and must be 0..15. Flag 3 on the fx row is entry 43, giving
// "M43".
std::string flagSource(const CellKind& kind, int flag) { return kind.bitPrefix + std::to_string(kind.flagBits[flag]); }

int32_t flagOf(const PlcStatus& s, int flag) {
    // The library's struct has sixteen separate fields; copying them into an array in flag order
    // makes them reachable by index. The index is not checked here either.
    const int32_t flags[kFlagCount] = {s.status0,  s.status1,  s.status2,  s.status3, s.status4,  s.status5,
                                       s.status6,  s.status7,  s.status8,  s.status9, s.status10, s.status11,
                                       s.status12, s.status13, s.status14, s.status15};
    return flags[flag];
}

// parseGetM later indexes the bit text with numbers passed through here, so statusBits must not
// exceed the length of that text. For fx the bound of 160 lets 159 through and refuses 160.
std::string checkReadBit(const CellKind& kind, long long bit) {
    if (bit < 0 || bit >= kind.statusBits) {
        return "bit " + std::to_string(bit) + " is out of range 0.." + std::to_string(kind.statusBits - 1) + " for " +
               kind.name;
    }
    return "";
}

std::string checkRegister(const CellKind& kind, long long reg) {
    // This test comes first because a kind without registers has highestRegister 0, and the range
    // test alone would accept register 0 for it.
    if (!kind.hasRegisters) return std::string("a ") + kind.title + " cell has no D registers";
    if (reg < 0 || reg > kind.highestRegister) {
        return "D register " + std::to_string(reg) + " is out of range 0.." + std::to_string(kind.highestRegister) +
               " for " + kind.name;
    }
    return "";
}
