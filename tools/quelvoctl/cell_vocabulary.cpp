// The cell's vocabulary for quelvoctl and its page.
#include "cell_vocabulary.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

// quelvoctl's help names the bit each one writes: "open the door (M15)".
#define QUELVOCTL_NAMED(suffix, bit, name, help) {name, &QuelvoLibrary::quelvoPlc_##suffix, help " (M" #bit ")"},
// The false is ownOffBit: off for these modes is only a value sent with the bit. The trailing
// comma lets the list macro put its rows one after another.
#define QUELVOCTL_MODE(suffix, bit, name, help) {name, &QuelvoLibrary::quelvoPlc_##suffix, help " (M" #bit ")", false},
// note is pasted between string literals, so it must itself be a literal. The true marks a mode
// whose off has a command bit of its own.
#define QUELVOCTL_TEST_MODE(suffix, bit, name, help, note) \
    {name, &QuelvoLibrary::quelvoPlc_##suffix, help " (M" #bit note ")", true},

// The header counts the same list macro for the array's length, so adding a row there changes both
// together. Each entry holds a pointer to a member of QuelvoLibrary, not a function address, so
// the table can exist before a library is loaded.
const NamedCommand kNamedCommands[kNamedCommandCount] = {QUELVO_CELL_COMMANDS(QUELVOCTL_NAMED)};

// Test mode comes first, as in the header's count; the order here is the order of the mode rows in
// the command table.
const NamedMode kNamedModes[kNamedModeCount] = {QUELVO_CELL_TEST_MODE(QUELVOCTL_TEST_MODE)
                                                    QUELVO_CELL_MODES(QUELVOCTL_MODE)};

#undef QUELVOCTL_NAMED
#undef QUELVOCTL_MODE
#undef QUELVOCTL_TEST_MODE

namespace {

// The message in checkSetBit spells out 255, so the two change together. The limit is wider than
// what get-m reads: M200 can be set, but lies beyond the status block M0..M159.
const long long kHighestSetBit = 255;
// The largest unsigned 16-bit value; the message in checkRegisterValue repeats it.
const long long kHighestRegisterValue = 65535;

}  // namespace

const NamedCommand* findNamedCommand(const std::string& name) {
    for (const NamedCommand& c : kNamedCommands) {
        if (name == c.name) return &c;
    }
    return nullptr;
}

const NamedMode* findNamedMode(const std::string& name) {
    for (const NamedMode& m : kNamedModes) {
        if (name == m.name) return &m;
    }
    return nullptr;
}

std::string checkSetBit(long long bit) {
    if (bit < 0 || bit > kHighestSetBit) return "M bit " + std::to_string(bit) + " is out of range 0..255";
    return "";
}

std::string checkRegisterValue(long long value) {
    if (value < 0 || value > kHighestRegisterValue) {
        return "D value " + std::to_string(value) + " is out of range 0..65535";
    }
    return "";
}

// Writes *value only on success, so a caller's default survives a failed parse. Both limits are
// inclusive.
bool parseInteger(const std::string& text, long long minimum, long long maximum, long long* value) {
    // Needed because strtoll on an empty text returns 0 with end at the terminator, which would
    // look like a valid zero.
    if (text.empty()) return false;
    char* end = nullptr;
    // strtoll reports overflow only through errno and never clears it, so an older error would
    // otherwise be taken for this call's.
    errno = 0;
    long long parsed = strtoll(text.c_str(), &end, 10);
    // A character left at end means the text was not wholly a number: "12x" stops at x and is
    // refused.
    if (errno != 0 || *end != 0 || parsed < minimum || parsed > maximum) return false;
    *value = parsed;
    return true;
}

bool parseNumber(const std::string& text, long long minimum, long long maximum, long long* value) {
    if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) {
        return parseInteger(text, minimum, maximum, value);
    }
    for (size_t i = 2; i < text.size(); ++i) {
        if (!isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    errno = 0;
    long long parsed = strtoll(text.c_str() + 2, nullptr, 16);
    if (errno != 0 || parsed < minimum || parsed > maximum) return false;
    *value = parsed;
    return true;
}

// Accepts these four words exactly, in lower case, and leaves *value alone for anything else.
bool parseSwitch(const std::string& text, int32_t* value) {
    if (text == "on" || text == "1") {
        *value = 1;
    } else if (text == "off" || text == "0") {
        *value = 0;
    } else {
        return false;
    }
    return true;
}

// Both ends are held to the int32_t range, so the later casts for the library lose nothing. The
// outputs are written only on success.
bool parseRange(const std::string& text, long long* first, long long* last) {
    size_t dots = text.find("..");
    if (dots == std::string::npos) {
        if (!parseInteger(text, INT32_MIN, INT32_MAX, first)) return false;
        *last = *first;
        return true;
    }
    long long a, b;
    // "40..44" gives 40 and 44. "44..40" fails on b < a, and "1..2..3" fails because the second
    // part, "2..3", is not a number.
    if (!parseInteger(text.substr(0, dots), INT32_MIN, INT32_MAX, &a) ||
        !parseInteger(text.substr(dots + 2), INT32_MIN, INT32_MAX, &b) || b < a) {
        return false;
    }
    *first = a;
    *last = b;
    return true;
}

namespace {

bool allDigits(const std::string& text) {
    // An empty text counts as no digits, which is how checkAddress notices that "COM3:" has a
    // colon but no baud rate.
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// "COM3", "com12": the Windows port names.
bool comPortName(const std::string& name) {
    // The length test runs first, so the indexing and substr(3) see a long enough name, and plain
    // "COM" is refused.
    return name.size() > 3 && (name[0] == 'C' || name[0] == 'c') && (name[1] == 'O' || name[1] == 'o') &&
           (name[2] == 'M' || name[2] == 'm') && allDigits(name.substr(3));
}

// The library takes a text that starts with '/', 'C' or 'c' for a serial
// port; on a kind with serial links a host name such as "cellplc:502" would be
// opened as one.
bool serialAddress(const CellKind& kind, const std::string& address, const std::string& head) {
    bool serial = !address.empty() && (address[0] == '/' || address[0] == 'C' || address[0] == 'c');
    return serial && (address[0] == '/' || comPortName(head) || kind.opensSerial);
}

// Labels of letters, digits and hyphens, as a resolver accepts them.
bool validHostName(const std::string& name) {
    if (name.empty() || name.size() > 253) return false;
    size_t start = 0;
    while (start <= name.size()) {
        size_t dot = name.find('.', start);
        size_t end = dot == std::string::npos ? name.size() : dot;
        if (end == start || end - start > 63 || name[start] == '-' || name[end - 1] == '-') return false;
        for (size_t i = start; i < end; ++i) {
            if (!isalnum(static_cast<unsigned char>(name[i])) && name[i] != '-') return false;
        }
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return true;
}

// The text before the port's colon, and after it.
void splitAddress(const std::string& address, std::string* head, std::string* tail, bool* hasColon) {
    size_t colon = address.rfind(':');
    *hasColon = colon != std::string::npos;
    *head = *hasColon ? address.substr(0, colon) : address;
    *tail = *hasColon ? address.substr(colon + 1) : "";
}

}  // namespace

std::string checkAddress(const CellKind& kind, const std::string& address) {
    std::string head, tail;
    bool hasColon;
    splitAddress(address, &head, &tail, &hasColon);
    if (serialAddress(kind, address, head)) {
        if (!hasColon || !allDigits(tail)) {
            return "the serial address '" + address + "' lacks its baud rate: give PORT:BAUD, e.g. " +
                   (address[0] == '/' ? "/dev/ttyUSB0:9600" : "COM3:9600");
        }
        return "";
    }
    bool dottedDigits = !head.empty();
    for (char c : head) dottedDigits = dottedDigits && ((c >= '0' && c <= '9') || c == '.');
    if (!head.empty() && !dottedDigits && !validHostName(head)) {
        return "'" + head + "' is neither a host name nor a dotted IPv4 address: give NAME:PORT or IPV4:PORT, e.g. " +
               "192.168.0.10:" + (allDigits(tail) ? tail : "502");
    }
    if (!hasColon || tail.empty()) {
        return "the address '" + address + "' lacks its port: give IPV4:PORT, e.g. 192.168.0.10:502";
    }
    if (!dottedDigits) return "";  // a host name, resolved before the library is given it
    int parts = 0;
    size_t start = 0;
    bool octets = true;
    while (octets && start <= head.size()) {
        size_t dot = head.find('.', start);
        std::string part = head.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        long long octet;
        octets = part.size() <= 3 && parseInteger(part, 0, 255, &octet);
        ++parts;
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    if (!octets || parts != 4) {
        return "'" + head + "' is not a dotted IPv4 address: give four numbers 0..255, e.g. 192.168.0.10:502";
    }
    return "";
}

std::string checkHexText(const std::string& text) {
    size_t digits = 0;
    // unsigned char matters: isspace and isxdigit are undefined for negative values, which a plain
    // char can hold for bytes outside ASCII.
    for (unsigned char c : text) {
        if (isspace(c)) continue;
        if (!isxdigit(c)) return "'" + text + "' is not hexadecimal text: give pairs of hex digits such as 02 0A";
        ++digits;
    }
    if (digits == 0) return "send needs hexadecimal text, such as 02 0A";
    // Counted without blanks: "02 0A" has four digits and passes, "02 0" has three and cannot form
    // whole bytes.
    if (digits % 2 != 0) return "'" + text + "' has an odd number of hex digits: give whole bytes such as 02 0A";
    return "";
}

std::string hostNameOf(const CellKind& kind, const std::string& address) {
    if (!checkAddress(kind, address).empty()) return "";
    std::string head, tail;
    bool hasColon;
    splitAddress(address, &head, &tail, &hasColon);
    if (serialAddress(kind, address, head)) return "";
    for (char c : head) {
        if ((c < '0' || c > '9') && c != '.') return head;
    }
    return "";
}
