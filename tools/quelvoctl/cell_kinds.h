// The PLC kinds as quelvoctl and its page know them: one row a kind, holding
// everything in which the tools treat one kind apart from another. A new kind
// is one row here.
#pragma once

#include <stddef.h>

#include <string>

#include "quelvo.h"

// The cell's sixteen status flags, status0..status15, the same on every kind.
const int kFlagCount = 16;

struct CellKind {
    // The library's code for the kind, given to quelvoPlc_open.
    PlcType type;
    // --type's word, the page's "kind" and the word in range messages: "fx5u".
    const char* name;
    // How prose names the kind: "a Siemens cell has no D registers".
    const char* title;
    // The length of the status bit text: M0..M159, or the 16 bits of a status word.
    int statusBits;
    // How a bit of the status block is written: "M" (M40) or "bit " (bit 2),
    // and the whole block, for --help.
    const char* bitPrefix;
    const char* statusBlock;
    // The status bit each flag is read from, status0 first (kFlagCount of them).
    const int* flagBits;
    // Whether it has D registers (get-d, set-d), and the highest one.
    bool hasRegisters;
    long long highestRegister;
    // Whether the library opens an address starting with '/', 'C' or 'c' as a
    // serial port (PORT:BAUD) for this kind.
    bool opensSerial;
    // Whether the PLC's program takes the value sent with a bit; where not,
    // 0 sets the bit as 1 does (a mode's own off bit aside).
    bool takesBitValues;
};

extern const CellKind kCellKinds[];
extern const size_t kCellKindCount;

// The row whose name is text; null for anything else.
const CellKind* findCellKind(const std::string& text);
// The kinds' names as --help and its messages list them: "fx5u|fx|siemens"
// with "|", "fx5u, fx or siemens" with ", " and " or ".
// With a filter, the names of the kinds it accepts only.
std::string cellKindNames(const char* separator, const char* lastSeparator,
                          bool (*accepted)(const CellKind& kind) = nullptr);

// "M44" on the Mitsubishi kinds, "bit 0" of the status word on Siemens.
std::string flagSource(const CellKind& kind, int flag);
int32_t flagOf(const PlcStatus& status, int flag);

// Range checks; each returns an empty text when the argument is fine, else
// what is wrong with it.
std::string checkReadBit(const CellKind& kind, long long bit);   // get-m: within the status block
std::string checkRegister(const CellKind& kind, long long reg);  // get-d, set-d
