// Parsing the address texts of an open.
#include "address.h"

#include <ctype.h>
#include <string.h>

namespace {

// The name part of an address text: every character up to the first ':'.
// false when it is empty, has no ':' after it, or does not fit the buffer.
bool splitName(const char* address, char* name, const char** rest) {
    const char* colon = strchr(address, ':');
    if (!colon || colon == address) return false;
    size_t length = static_cast<size_t>(colon - address);
    if (length >= static_cast<size_t>(kHostTextSize)) return false;
    memset(name, 0, kHostTextSize);
    memcpy(name, address, length);
    *rest = colon + 1;
    return true;
}

// A decimal number as scanf's %d reads one (leading white space, an optional
// sign, digits), but only lowest..highest is taken: no wrap. What follows the
// digits is ignored.
bool parseDecimal(const char* text, int64_t lowest, int64_t highest, int64_t* number) {
    while (isspace(static_cast<unsigned char>(*text))) ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    if (!isdigit(static_cast<unsigned char>(*text))) return false;
    int64_t largest = negative ? -lowest : highest;
    if (largest < 0) largest = 0;
    int64_t value = 0;
    for (; isdigit(static_cast<unsigned char>(*text)); ++text) {
        value = value * 10 + (*text - '0');
        if (value > largest) return false;
    }
    *number = negative ? -value : value;
    return true;
}

}  // namespace

bool isSerialAddress(const char* address) {
    return address && (address[0] == '/' || address[0] == 'C' || address[0] == 'c');
}

bool parseTcpAddress(const char* address, char* host, uint16_t* port) {
    const char* rest = nullptr;
    int64_t value = 0;
    if (!splitName(address, host, &rest) || !parseDecimal(rest, 0, 65535, &value)) return false;
    *port = static_cast<uint16_t>(value);
    return true;
}

bool parseSerialAddress(const char* address, char* name, int32_t* baudRate) {
    const char* rest = nullptr;
    int64_t value = 0;
    if (!splitName(address, name, &rest) || !parseDecimal(rest, INT32_MIN, INT32_MAX, &value)) return false;
    *baudRate = static_cast<int32_t>(value);
    return true;
}
