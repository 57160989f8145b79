// Hexadecimal text: the one digit table, and the bytes of a sendString text.
#pragma once

#include <stdint.h>

#include "../include/quelvo.h"

// "0123456789ABCDEF": the digits of every hexadecimal text the library writes.
extern const char kHexDigits[17];

// The value of one hexadecimal digit of either case, -1 for anything else.
int hexDigitValue(char c);

// Up to `limit` characters of text as bytes, an odd leading digit as a byte
// of its own; -1 for an empty text or a character that is no digit.
int hexTextToBytes(const char* text, uint32_t limit, uint8_t* out);

// The bytes of a sendString text; release with releaseHexFrame on every path.
struct HexFrame {
    char* text;
    uint8_t* bytes;
    int length;
};
PlcResult parseHexFrame(const char* text, HexFrame* frame);
void releaseHexFrame(HexFrame* frame);
