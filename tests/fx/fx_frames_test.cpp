// The FX frame layer: checksum, request builders and answer decoding, without a line.
#include "families/fx_programming_port/fx_frames.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "fx_support.h"

namespace fx_test {
namespace {

// Checks the frame functions on byte strings alone, with tables of inputs and results worked out
// by hand. checksumOf appends the ETX, which counts in the sum, and returns the two checksum
// characters, high digit first. For "70008" the characters add up to 0xFF, the ETX makes it 0x102,
// and the low byte gives "02". The decoding tests wrap their data with framedAnswer, so the
// framing is right and only the content varies.
std::string checksumOf(const std::string& bodyWithoutEtx) {
    std::string body = bodyWithoutEtx + '\x03';
    FxChecksum sum = fxChecksum(reinterpret_cast<const uint8_t*>(body.data()), static_cast<int32_t>(body.size()));
    return std::string{static_cast<char>(sum.high), static_cast<char>(sum.low)};
}

TEST(FxChecksum, IsThePlainByteSumOfTheBody) {
    struct Case {
        const char* body;
        const char* sum;
    };
    const Case cases[] = {
        {"70008", "02"},                           // 0x102: only the low byte counts
        {"80008", "03"},   {"0010014", "59"},      // the M block read
        {"7FF08", "2E"},   {"1100002AB00", "3A"},  // AB to D0
        {"010C802", "71"},                         // read D100
        {"AB00", "E6"},                            // a register answer
        {"", "03"},                                // ETX alone
    };
    for (const Case& c : cases) EXPECT_EQ(checksumOf(c.body), c.sum) << c.body;
}

TEST(FxChecksum, NeverSumsTheStartByteAndUsesUpperCaseDigits) {
    const uint8_t body[] = {0xFA, 0x03};  // 0xFD
    // A sum with a letter in both digits, so a lower-case digit in either place would show.
    FxChecksum sum = fxChecksum(body, 2);
    EXPECT_EQ(sum.high, 'F');
    EXPECT_EQ(sum.low, 'D');
    Bytes stx = bytesOf("02303030033933");  // '0','0','0',ETX = 0x93
    // Differs from stx only in its first byte; both match "93", so the start byte is not part of
    // the sum.
    Bytes high = bytesOf("82303030033933");
    EXPECT_TRUE(fxChecksumMatches(stx.data(), static_cast<int32_t>(stx.size())));
    EXPECT_TRUE(fxChecksumMatches(high.data(), static_cast<int32_t>(high.size())));
}

TEST(FxRegisterAddress, FitsFourDigitsOrIsRefused) {
    struct Case {
        int32_t reg;
        bool fits;
        uint16_t address;
    };
    // The address is 0x1000 plus twice the register: 100 gives 0x10C8, and 0x7800 would give
    // 0x10000, one too many. The last case guards against 32-bit wrap: -0x7FFFF800 doubled wraps
    // to 0x1000 and would then seem to fit.
    const Case cases[] = {
        {0, true, 0x1000},      {100, true, 0x10C8},     {0x77FF, true, 0xFFFE}, {-0x800, true, 0x0000},
        {0x7800, false, 0},     {-0x801, false, 0},      {INT32_MAX, false, 0},  {INT32_MIN, false, 0},
        {0x40000000, false, 0}, {-0x7FFFF800, false, 0},
    };
    for (const Case& c : cases) {
        uint16_t address = 0xABCD;
        EXPECT_EQ(fxRegisterAddress(c.reg, &address), c.fits) << c.reg;
        if (c.fits) {
            EXPECT_EQ(address, c.address) << c.reg;
        }
    }
}

TEST(FxDecode, MBlockDigitsCountEveryLetter) {
    struct Case {
        const char* firstByte;  // the first two data characters
        const char* firstEight;
    };
    // The lowest bit comes first in the text, so 0x01 reads "10000000". Letters count on past F up
    // to Z as 35, and other characters count as 255.
    const Case cases[] = {
        {"01", "10000000"}, {"80", "00000001"}, {"FF", "11111111"},
        {"a5", "10100101"}, {"GZ", "11000100"},  // (16 * 16 + 35) mod 256 = 0x23
        {"#0", "00001111"},                      // 255 * 16 mod 256 = 0xF0
        {"z!", "11110100"},                      // (35 * 16 + 255) mod 256 = 0x2F
    };
    for (const Case& c : cases) {
        // 40 data characters are 20 bytes or 160 bits; STX, ETX and the checksum make the frame 44
        // bytes long.
        Bytes answer = framedAnswer(std::string(c.firstByte) + std::string(38, '0'));
        ASSERT_EQ(answer.size(), 44u);
        char text[kFxMTextSize];
        // Filled with 'x' so that a digit the decoder does not write is noticed.
        memset(text, 'x', sizeof text);
        decodeFxMBlock(answer.data(), text);
        EXPECT_EQ(std::string(text, 8), c.firstEight) << c.firstByte;
        // Reads up to the terminator, so a missing or misplaced one fails here too.
        EXPECT_EQ(std::string(text + 8), std::string(152, '0')) << c.firstByte;
    }
}

TEST(FxDecode, RegisterNeedsFourHexDigits) {
    struct Case {
        const char* data;
        bool good;
        int32_t value;
    };
    const Case cases[] = {
        {"AB00", true, 171}, {"cdab", true, 0xABCD}, {"FFFF", true, 65535}, {"0000", true, 0},
        {"AG00", false, 0},  {"00 1", false, 0},     {"ABC\x01", false, 0},
    };
    for (const Case& c : cases) {
        Bytes answer = framedAnswer(c.data);
        // A refused answer must leave the caller's value alone, which the -7 shows. Unlike the M
        // block, a register accepts hex digits only.
        int32_t value = -7;
        EXPECT_EQ(decodeFxRegister(answer.data(), &value), c.good) << c.data;
        EXPECT_EQ(value, c.good ? c.value : -7) << c.data;
    }
}

}  // namespace
}  // namespace fx_test
