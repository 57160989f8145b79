// The cell as quelvoctl names it: the named operations, the mode setters, and
// the ranges an argument is checked against before anything is connected. The
// command line and the serve page share it.
#pragma once

#include <stddef.h>

#include <string>

#include "cell_kinds.h"
#include "quelvo_library.h"

typedef PlcResult(QUELVO_CALL* CellCommand)(PlcHandle);
typedef PlcResult(QUELVO_CALL* CellMode)(PlcHandle, int32_t);

struct NamedCommand {
    const char* name;
    CellCommand QuelvoLibrary::*call;
    const char* help;
};

struct NamedMode {
    const char* name;
    CellMode QuelvoLibrary::*call;
    const char* help;
    // Its off has a command bit of its own (test mode), so off reaches every kind.
    bool ownOffBit;
};

// The rows of QUELVO_CELL_COMMANDS, and test mode with QUELVO_CELL_MODES, in
// the order of quelvo_vocabulary.h.
#define QUELVOCTL_COUNT_ROW(...) +1
const size_t kNamedCommandCount = 0 QUELVO_CELL_COMMANDS(QUELVOCTL_COUNT_ROW);
const size_t kNamedModeCount = 0 QUELVO_CELL_TEST_MODE(QUELVOCTL_COUNT_ROW) QUELVO_CELL_MODES(QUELVOCTL_COUNT_ROW);
#undef QUELVOCTL_COUNT_ROW

extern const NamedCommand kNamedCommands[kNamedCommandCount];
extern const NamedMode kNamedModes[kNamedModeCount];

const NamedCommand* findNamedCommand(const std::string& name);
const NamedMode* findNamedMode(const std::string& name);

// Range checks; each returns an empty text when the argument is fine, else
// what is wrong with it (those that depend on the kind: cell_kinds.h).
std::string checkSetBit(long long bit);           // set-m: M0..M255
std::string checkRegisterValue(long long value);  // set-d: 0..65535

bool parseInteger(const std::string& text, long long minimum, long long maximum, long long* value);
// A decimal number, or a hexadecimal one written 0x...
bool parseNumber(const std::string& text, long long minimum, long long maximum, long long* value);
// "N" or "FIRST..LAST" (ascending or equal); false for anything else.
bool parseRange(const std::string& text, long long* first, long long* last);
// What is wrong with an address text for this kind, in the words of the
// cause (a host name, a missing port or baud rate); empty when the library
// may be given it once a host name is resolved. What only the library can
// tell is left to it.
std::string checkAddress(const CellKind& kind, const std::string& address);
// The host name of a TCP address that checkAddress accepts, "plc.local" of
// "plc.local:502"; empty for a dotted address or a serial port.
std::string hostNameOf(const CellKind& kind, const std::string& address);
// send: pairs of hexadecimal digits, blanks allowed; empty when fine.
std::string checkHexText(const std::string& text);
// A mode or bit value: 0, 1, off or on.
bool parseSwitch(const std::string& text, int32_t* value);
