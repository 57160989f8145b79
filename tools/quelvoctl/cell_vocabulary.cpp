// The cell's vocabulary for quelvoctl and its page.
#include "cell_vocabulary.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

const NamedCommand kNamedCommands[18] = {
    {"initialize", &QuelvoLibrary::quelvoPlc_initialize, "initialise the cell (M6)"},
    {"open-door", &QuelvoLibrary::quelvoPlc_openDoor, "open the door (M15)"},
    {"close-door", &QuelvoLibrary::quelvoPlc_closeDoor, "close the door (M16)"},
    {"read-tags-success", &QuelvoLibrary::quelvoPlc_readTagsSuccess, "report a successful tag reading (M91)"},
    {"read-tags-failed", &QuelvoLibrary::quelvoPlc_readTagsFailed, "report a failed tag reading (M93)"},
    {"scan-barcode-success", &QuelvoLibrary::quelvoPlc_scanBarcodeSuccess, "report a successful barcode scan (M4)"},
    {"scan-barcode-failed", &QuelvoLibrary::quelvoPlc_scanBarcodeFailed, "report a failed barcode scan (M5)"},
    {"weighing-completed", &QuelvoLibrary::quelvoPlc_weighingCompleted, "report the weighing as completed (M10)"},
    {"a-forward", &QuelvoLibrary::quelvoPlc_a_forward, "run section A forward (M22)"},
    {"a-stop", &QuelvoLibrary::quelvoPlc_a_stop, "stop section A (M23)"},
    {"a-back-off", &QuelvoLibrary::quelvoPlc_a_backOff, "back section A off (M24)"},
    {"b-forward", &QuelvoLibrary::quelvoPlc_b_forward, "run section B forward (M20)"},
    {"b-stop", &QuelvoLibrary::quelvoPlc_b_stop, "stop section B (M17)"},
    {"b-back-off", &QuelvoLibrary::quelvoPlc_b_backOff, "back section B off (M21)"},
    {"b-rollback", &QuelvoLibrary::quelvoPlc_b_rollback, "roll section B back (M2)"},
    {"c-forward", &QuelvoLibrary::quelvoPlc_c_forward, "run section C forward (M25)"},
    {"c-stop", &QuelvoLibrary::quelvoPlc_c_stop, "stop section C (M26)"},
    {"c-back-off", &QuelvoLibrary::quelvoPlc_c_backOff, "back section C off (M27)"},
};

const NamedMode kNamedModes[5] = {
    {"test-mode", &QuelvoLibrary::quelvoPlc_setTestMode,
     "switch test mode on or off (M9; Siemens: command bits 9 and 8)"},
    {"traffic-mode", &QuelvoLibrary::quelvoPlc_setTrafficMode, "set the traffic mode (M7)"},
    {"barcode-mode", &QuelvoLibrary::quelvoPlc_setBarcodeMode, "set the barcode mode (M3)"},
    {"weigh-mode", &QuelvoLibrary::quelvoPlc_setWeighMode, "set the weighing mode (M11)"},
    {"non-closed-mode", &QuelvoLibrary::quelvoPlc_setNonClosedMode, "set the non-closed mode (M117)"},
};

namespace {

const long long kHighestSetBit = 255;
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

bool parseInteger(const std::string& text, long long minimum, long long maximum, long long* value) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    long long parsed = strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != 0 || parsed < minimum || parsed > maximum) return false;
    *value = parsed;
    return true;
}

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

bool parseRange(const std::string& text, long long* first, long long* last) {
    size_t dots = text.find("..");
    if (dots == std::string::npos) {
        if (!parseInteger(text, INT32_MIN, INT32_MAX, first)) return false;
        *last = *first;
        return true;
    }
    long long a, b;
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
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// "COM3", "com12": the Windows port names.
bool comPortName(const std::string& name) {
    return name.size() > 3 && (name[0] == 'C' || name[0] == 'c') && (name[1] == 'O' || name[1] == 'o') &&
           (name[2] == 'M' || name[2] == 'm') && allDigits(name.substr(3));
}

}  // namespace

std::string checkAddress(const CellKind& kind, const std::string& address) {
    size_t colon = address.rfind(':');
    std::string head = colon == std::string::npos ? address : address.substr(0, colon);
    std::string tail = colon == std::string::npos ? "" : address.substr(colon + 1);
    // The library takes a text that starts with '/', 'C' or 'c' for a serial
    // port; a host name such as "cellplc:502" would be opened as one.
    bool serial = !address.empty() && (address[0] == '/' || address[0] == 'C' || address[0] == 'c');
    if (serial && (address[0] == '/' || comPortName(head) || kind.opensSerial)) {
        if (colon == std::string::npos || !allDigits(tail)) {
            return "the serial address '" + address + "' lacks its baud rate: give PORT:BAUD, e.g. " +
                   (address[0] == '/' ? "/dev/ttyUSB0:9600" : "COM3:9600");
        }
        return "";
    }
    bool dottedDigits = !head.empty();
    for (char c : head) dottedDigits = dottedDigits && ((c >= '0' && c <= '9') || c == '.');
    if (!head.empty() && !dottedDigits) {
        return "'" + head + "' is a host name; host names are not resolved: give the PLC's dotted IPv4 address, e.g. " +
               "192.168.0.10:" + (allDigits(tail) ? tail : "502");
    }
    if (colon == std::string::npos || tail.empty()) {
        return "the address '" + address + "' lacks its port: give IPV4:PORT, e.g. 192.168.0.10:502";
    }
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
    for (unsigned char c : text) {
        if (isspace(c)) continue;
        if (!isxdigit(c)) return "'" + text + "' is not hexadecimal text: give pairs of hex digits such as 02 0A";
        ++digits;
    }
    if (digits == 0) return "send needs hexadecimal text, such as 02 0A";
    if (digits % 2 != 0) return "'" + text + "' has an odd number of hex digits: give whole bytes such as 02 0A";
    return "";
}
