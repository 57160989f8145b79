// The Siemens kind of the simulator on its own: framing by the first byte,
// the answers, the status word and the wrong-first-byte fault.
#include <gtest/gtest.h>

#include "siemens_support.h"

namespace siemens_test {
namespace {

TEST(SiemensSimulator, FramesRequestsByTheirFirstByte) {
    plcsim::SiemensProtocol plc;
    struct Case {
        Bytes pending;
        size_t length;
    } cases[] = {
        {{}, 0},
        {{0x02}, 0},  // set M waits for its bit number
        {{0x02, 0xFF}, 2},
        {{0x02, 0xFF, 0x01, 0x03}, 2},
        {{0x01}, 0},
        {{0x01, 0x03}, 2},
        {{0x01, 0x07, 0x09}, 2},
        {{0x07}, 1},
        {{0x07, 0x02, 0x01}, 3},  // a raw request is whatever has arrived
        {{0x00, 0x00}, 2},
    };
    for (auto& c : cases)
        EXPECT_EQ(plc.requestLength(c.pending.data(), c.pending.size()), c.length) << hexOf(c.pending);
}

TEST(SiemensSimulator, AnswersEchoTheCommandByte) {
    plcsim::SiemensProtocol plc;
    plcsim::PlcMemory memory;
    plc.setStatus(0x8005);
    struct Case {
        Bytes request;
        Bytes answer;
    } cases[] = {
        {{0x02, 0x0A}, {0x02}}, {{0x01, 0x03}, {0x01, 0x05, 0x80}},
        {{0x01, 0x04}, {0x01}},  // not the status request: a raw one
        {{0x07}, {0x07}},       {{0xFF, 0x01, 0x03}, {0xFF}},
    };
    for (auto& c : cases) {
        EXPECT_EQ(hexOf(plc.answer(c.request.data(), c.request.size(), memory)), hexOf(c.answer)) << hexOf(c.request);
    }
}

TEST(SiemensSimulator, SetMMarksTheBitAndLeavesTheStatusAlone) {
    plcsim::SiemensProtocol plc;
    plcsim::PlcMemory memory;
    plc.setStatus(0x1234);
    const uint8_t setM[] = {0x02, 0xC8};
    plc.answer(setM, 2, memory);
    EXPECT_TRUE(memory.bit(200));
    EXPECT_FALSE(memory.bit(199));
    EXPECT_EQ(plc.status(), 0x1234);
}

TEST(SiemensSimulator, WrongFirstByteFaultChangesOnlyTheFirstByte) {
    plcsim::SiemensProtocol plc;
    plcsim::PlcMemory memory;
    plc.setStatus(0x8005);
    plc.faults().wrongFirstByte = true;
    const uint8_t status[] = {0x01, 0x03};
    const uint8_t raw[] = {0x5A};
    EXPECT_EQ(hexOf(plc.answer(status, 2, memory)), "FE0580");
    EXPECT_EQ(hexOf(plc.answer(raw, 1, memory)), "A5");
}

}  // namespace
}  // namespace siemens_test
