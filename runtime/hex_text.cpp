// Hexadecimal text to bytes and back.
#include "hex_text.h"

#include <ctype.h>
#include <string.h>

#include "platform/platform.h"

// Turns hexadecimal text into bytes. parseHexFrame copies the text without its white space, has
// hexTextToBytes decode the copy, and hands back a frame that owns both buffers until
// releaseHexFrame. The two treat odd lengths differently: the decoder accepts them, the frame
// parser refuses them.
const char kHexDigits[17] = "0123456789ABCDEF";

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

int hexTextToBytes(const char* text, uint32_t limit, uint8_t* out) {
    if (!text || !out) return -1;
    uint32_t n = 0;
    while (n < limit && text[n] != 0) ++n;
    if (n == 0) return -1;
    uint32_t in = 0;
    int written = 0;
    // "ABC" gives 0x0A and 0xBC; the digits left are then even in number, so text[in + 1] below
    // stays within n.
    if (n % 2 == 1) {
        int value = hexDigitValue(text[0]);
        if (value < 0) return -1;
        out[written++] = static_cast<uint8_t>(value);
        in = 1;
    }
    for (; in < n; in += 2) {
        int high = hexDigitValue(text[in]);
        int low = hexDigitValue(text[in + 1]);
        if (high < 0 || low < 0) return -1;
        out[written++] = static_cast<uint8_t>((high << 4) | low);
    }
    return written;
}

PlcResult parseHexFrame(const char* text, HexFrame* frame) {
    if (!frame) return PLC_INVALID_ARGUMENT;
    // Cleared before any later failure can return, so the caller may release the frame whatever
    // the result.
    frame->text = nullptr;
    frame->bytes = nullptr;
    frame->length = 0;
    if (!text) return PLC_INVALID_ARGUMENT;
    PlatformOps& ops = platformOps();
    size_t size = strlen(text);
    char* copy = static_cast<char*>(ops.allocate(size + 1));
    if (!copy) return PLC_SYSTEM_ERROR;
    size_t kept = 0;
    for (size_t i = 0; i < size; ++i) {
        // isspace is undefined for negative values other than EOF, which a signed char above 0x7F
        // would give.
        if (!isspace(static_cast<unsigned char>(text[i]))) copy[kept++] = text[i];
    }
    copy[kept] = 0;
    frame->text = copy;
    // The upper limit lets the digit count fit uint32_t and the byte count, at most 0x7FFFFFFF,
    // fit int.
    if (kept == 0 || kept % 2 != 0 || kept > 0xFFFFFFFEu) {
        releaseHexFrame(frame);
        return PLC_INVALID_ARGUMENT;
    }
    frame->bytes = static_cast<uint8_t*>(ops.allocate(kept / 2));
    if (!frame->bytes) {
        releaseHexFrame(frame);
        return PLC_SYSTEM_ERROR;
    }
    int length = hexTextToBytes(copy, static_cast<uint32_t>(kept), frame->bytes);
    if (length < 0) {
        releaseHexFrame(frame);
        return PLC_INVALID_ARGUMENT;
    }
    frame->length = length;
    return PLC_OK;
}

void releaseHexFrame(HexFrame* frame) {
    if (!frame) return;
    if (frame->bytes) platformOps().release(frame->bytes);
    if (frame->text) platformOps().release(frame->text);
    frame->bytes = nullptr;
    frame->text = nullptr;
    frame->length = 0;
}
