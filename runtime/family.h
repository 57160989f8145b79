// The family table: all that the runtime and the cell know of a PLC family,
// and the facts the tools' own kind table is checked against. Each family
// defines its row in its own folder; families/family_table.cpp lists the rows.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "../include/quelvo.h"
#include "../include/quelvo_vocabulary.h"
#include "registry.h"

// A registry the library creates at load and empties at unload.
struct RegistryRow {
    // The export prefix: "<name>_init" is printed at load, "<name>_free" at unload.
    const char* consoleName;
    // The family's open links.
    HandleRegistry* registry;
    // Closes and wakes a link; at unload it closes what a record still listed
    // holds, without waiting. Null when the records hold nothing of their own.
    const LinkCloser* closer;
};

// The cell's status has 16 flags, status0 to status15.
const int kCellStatusFlags = 16;
#define QUELVO_FLAG_NUMBER(flag, mBit, label) flag,
constexpr int kVocabularyFlags[] = {QUELVO_CELL_FLAGS(QUELVO_FLAG_NUMBER)};
#undef QUELVO_FLAG_NUMBER
constexpr bool flagsInOrder(size_t k = 0) {
    return k == sizeof kVocabularyFlags / sizeof kVocabularyFlags[0] ||
           (kVocabularyFlags[k] == static_cast<int>(k) && flagsInOrder(k + 1));
}
static_assert(sizeof kVocabularyFlags / sizeof kVocabularyFlags[0] == kCellStatusFlags && flagsInOrder(),
              "the vocabulary names each flag once, status0 first");
// The longest status text a family's getM may give: the cell reads it into a
// buffer of this many characters and the NUL.
const size_t kLongestStatusText = 160;
static_assert(kLongestStatusText < sizeof(PlcStatus::bitText), "a status text and its NUL fit the record");

// Which character of the family's status text each flag reads.
struct StatusPositions {
    // status0 to status15, in order.
    uint8_t flag[kCellStatusFlags];
};

// Where the cell program on a Mitsubishi PLC shows its flags: M bits of
// M0-M159, on both Mitsubishi families (the vocabulary's table of flags).
constexpr StatusPositions kMBitStatusPositions = {{QUELVO_CELL_FLAGS(QUELVO_FLAG_M_BIT)}};

// How the cell reaches a family: its type code, its operations and the facts
// that differ between families.
struct CellRoute {
    // The PlcType that names the family in quelvoPlc_open.
    int32_t type;
    // The family's open, handing back the new link held.
    PlcResult (*open)(PlcHandle* handle, const char* address, LinkRef* held);
    // The M-bit write behind the cell's setM and named operations.
    PlcResult(QUELVO_CALL* setM)(PlcHandle handle, int32_t bit, int32_t value);
    // Null: test mode is the cell's test-mode M bit, written through setM.
    PlcResult(QUELVO_CALL* setTestMode)(PlcHandle handle, int32_t on);
    // The raw frame as hexadecimal text, behind the cell's sendCommand.
    PlcResult(QUELVO_CALL* sendString)(PlcHandle handle, const char* text);
    // The status read: statusTextLength characters of '0' and '1' and a NUL.
    PlcResult(QUELVO_CALL* getM)(PlcHandle handle, char* text);
    // Length of the bit text getM gives, at most kLongestStatusText.
    size_t statusTextLength;
    // The character of that text each status flag reads.
    StatusPositions statusPositions;
    // False: the cell's getData and setData answer PLC_NOT_SUPPORTED, and
    // getD and setD are null.
    bool hasDRegisters;
    // The D-register read and write behind the cell's getData and setData.
    PlcResult(QUELVO_CALL* getD)(PlcHandle handle, int32_t reg, int32_t* value);
    PlcResult(QUELVO_CALL* setD)(PlcHandle handle, int32_t reg, int32_t value);
};

// One row of the family table.
struct PlcFamily {
    // The name quelvoctl, plcsim and the demo give the family ("fx5u").
    const char* kindName;
    // The family's registry, announced at load.
    RegistryRow links;
    // The family as the cell uses it.
    CellRoute cell;
};

// The families, in the order of their console lines.
extern const PlcFamily* const kPlcFamilies[];
extern const size_t kPlcFamilyCount;

// The cell's own registry, announced after the families.
extern const RegistryRow kCellRegistryRow;
