// The FX kind of the simulator on its own: framing of requests, the PLC
// memory behind them, and its faults.
#include <gtest/gtest.h>

#include <string>

#include "fx_support.h"

namespace fx_test {
namespace {

struct Exchange {
    const char* request;  // hex
    const char* answer;   // hex
};

class FxProtocolTest : public ::testing::Test {
protected:
    std::string answerTo(const std::string& hex) {
        Bytes request = bytesOf(hex);
        EXPECT_EQ(fx_.requestLength(request.data(), request.size()), request.size()) << hex;
        return hexOf(fx_.answer(request.data(), request.size(), memory_));
    }
    plcsim::FxProtocol fx_;
    plcsim::PlcMemory memory_;
};

TEST_F(FxProtocolTest, RequestsEndWhereTheirCommandSays) {
    struct Case {
        const char* data;
        size_t length;
    };
    const Case cases[] = {
        {"05", 1},
        {"41", 1},                               // a stray byte stands alone
        {"023730303038033032", 9},               // force
        {"02373030303803303205", 9},             // ... with the next request behind it
        {"0237303030380330", 0},                 // ... not complete yet
        {"0230303130303134033539", 11},          // read
        {"823131303030303241423030033341", 15},  // write of two bytes, TCP start
        {"023131303030", 0},                     // write: the count has not arrived yet
        {"02", 0},
        {"025A414243", 0},  // unknown command: up to ETX and two more
        {"025A4142430341", 0},
        {"025A414243034142", 8},
    };
    for (const Case& c : cases) {
        Bytes data = bytesOf(c.data);
        EXPECT_EQ(fx_.requestLength(data.data(), data.size()), c.length) << c.data;
    }
}

TEST_F(FxProtocolTest, AnswersFollowTheMemory) {
    EXPECT_EQ(answerTo("05"), "06");
    EXPECT_EQ(answerTo("023746463038033245"), "06");  // force M255 on
    EXPECT_TRUE(memory_.bit(255));
    EXPECT_EQ(answerTo("823830303038033033"), "06");  // force M0 off, TCP start
    EXPECT_FALSE(memory_.bit(0));
    // D0 = 0x1234, low byte first.
    EXPECT_EQ(hexOf(plcsim::fxFrame(0x02, "11000023412")), "023131303030303233343132033231");
    EXPECT_EQ(answerTo(hexOf(plcsim::fxFrame(0x02, "11000023412"))), "06");
    EXPECT_EQ(memory_.reg(0), 0x1234);
    EXPECT_EQ(answerTo(hexOf(plcsim::fxFrame(0x02, "0100002"))), hexOf(plcsim::fxFrame(0x02, "3412")));
    // M8..M15 as one written byte, read back in the M block.
    EXPECT_EQ(answerTo(hexOf(plcsim::fxFrame(0x02, "1010101A5"))), "06");
    EXPECT_TRUE(memory_.bit(8));
    EXPECT_FALSE(memory_.bit(9));
    EXPECT_TRUE(memory_.bit(15));
    std::string block = "00A5" + std::string(34, '0') + "80";  // M159 (bit 7 of byte 19) from the force above
    memory_.setBit(255, false);
    memory_.setBit(159, true);
    EXPECT_EQ(answerTo("0230303130303134033539"), hexOf(plcsim::fxFrame(0x02, block)));
}

TEST_F(FxProtocolTest, MalformedFramesAreRefused) {
    const char* refused[] = {
        "023730303038033033",  // wrong checksum
        "41",                  // stray byte
        "023730303038583537",  // no ETX in its place
        "023747473038033330",  // a force address that is no hex
    };
    for (const char* request : refused) EXPECT_EQ(answerTo(request), "15") << request;
}

TEST_F(FxProtocolTest, FaultsSpoilOneThingEach) {
    const std::string readM = "0230303130303134033539";
    Bytes good = bytesOf(answerTo(readM));
    ASSERT_EQ(good.size(), 44u);

    fx_.faults().highStart = true;
    Bytes high = bytesOf(answerTo(readM));
    fx_.faults().highStart = false;
    EXPECT_EQ(high[0], 0x82);
    EXPECT_EQ(Bytes(high.begin() + 1, high.end()), Bytes(good.begin() + 1, good.end()));

    fx_.faults().earlyEtx = true;
    Bytes early = bytesOf(answerTo(readM));
    fx_.faults().earlyEtx = false;
    EXPECT_EQ(early.size(), 44u);
    EXPECT_EQ(early[40], 0x03);
    EXPECT_NE(early[41], 0x03);
    EXPECT_EQ(Bytes(early.end() - 2, early.end()), Bytes(good.end() - 2, good.end()));  // the sum ignores order

    fx_.faults().badChecksum = true;
    Bytes bad = bytesOf(answerTo(readM));
    fx_.faults().badChecksum = false;
    EXPECT_EQ(Bytes(bad.begin(), bad.end() - 1), Bytes(good.begin(), good.end() - 1));
    EXPECT_NE(bad.back(), good.back());

    fx_.faults().nak = true;
    EXPECT_EQ(answerTo("05"), "15");
    EXPECT_EQ(answerTo(readM), "15");
}

}  // namespace
}  // namespace fx_test
