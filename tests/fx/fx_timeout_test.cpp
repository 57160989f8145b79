// A silent or half-answering FX PLC: the 3000 ms deadline on both link kinds.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fx_fake_port.h"
#include "fx_support.h"
#include "runtime/transport.h"
#include "tests/support/library_records.h"
#include "tests/support/platform_override.h"

namespace fx_test {
namespace {

// Lower end of the accepted window; an exchange that gives up before it fails the test, just as
// one that runs past kLatestMs does.
const int64_t kDeadlineMs = kAnswerDeadlineMs;
const int64_t kLatestMs = kAnswerDeadlineMs + kDeadlineSlackMs;

std::mutex purgeMutex;
std::vector<uint32_t> purges;
// Set by recordPurges() before the hook goes in. recordPurge() calls through it without a null
// test, so that order has to stay.
int (*realPurge)(PlatformHandle, uint32_t) = nullptr;

// Stands in for the platform's serialPurge. It is a plain function because the operations table
// holds function pointers, which is why its state sits in file-level variables. The inner block
// ends the lock before the real purge runs, so the mutex covers nothing but the vector.
int recordPurge(PlatformHandle port, uint32_t flags) {
    {
        std::lock_guard<std::mutex> lock(purgeMutex);
        purges.push_back(flags);
    }
    return realPurge(port, flags);
}

class FxSilent : public FxLinkTest {
protected:
    // Call it after the link is open, so that purges made while opening are not counted. The list
    // outlives a single test and is therefore cleared here.
    void recordPurges() {
        realPurge = override_.original().serialPurge;
        override_.ops().serialPurge = recordPurge;
        std::lock_guard<std::mutex> lock(purgeMutex);
        purges.clear();
    }
    std::vector<uint32_t> purgesSeen() {
        std::lock_guard<std::mutex> lock(purgeMutex);
        return purges;
    }
    PlatformOverride override_;
};

TEST_P(FxSilent, ASilentPlcTimesOutJustPastTheDeadline) {
    sim_->faults().silent = true;
    recordPurges();
    TraceCapture trace;
    int64_t start = nowMs();
    EXPECT_EQ(mitsubishiPlc_setM(handle_, 0, 1), PLC_TIMEOUT);
    int64_t elapsed = nowMs() - start;
    RecordProperty("elapsedMs", static_cast<int>(elapsed));
    EXPECT_GE(elapsed, kDeadlineMs);
    EXPECT_LE(elapsed, kLatestMs);
    // The frame forces M0 on: 37 30 30 30 38 03 adds up to 0x102, and the low byte 02 closes it as
    // the characters 30 32. The answer is expected to be empty because nothing arrived.
    EXPECT_TRUE(tracedOnce(trace, hexOf(onLine(line(), bytesOf("023730303038033032"))), "", PLC_TIMEOUT));
    // Serial: the receive queue is purged before the write and again at the time-out.
    if (line() == Line::Serial) {
        EXPECT_EQ(purgesSeen(), (std::vector<uint32_t>{PLATFORM_PURGE_RXCLEAR, PLATFORM_PURGE_RXCLEAR}));
    }
    // The link stays open and serves the next exchange.
    sim_->faults().silent = false;
    EXPECT_EQ(mitsubishiPlc_setM(handle_, 0, 1), PLC_OK);
}

TEST_P(FxSilent, ASilentPlcAtOpenLeavesNothingRegistered) {
    // The fixture has already opened this address. It is closed first so that the open below makes
    // a fresh connection and has to wait for the PLC itself.
    closeLink();
    sim_->faults().silent = true;
    TraceCapture trace;
    // A marker value: the check after the failed open shows that the caller's handle was not
    // written.
    PlcHandle handle = 4711;
    serial_.prepareOpen();
    int64_t start = nowMs();
    EXPECT_EQ(mitsubishiPlc_open(&handle, address().c_str()), PLC_TIMEOUT);
    int64_t elapsed = nowMs() - start;
    RecordProperty("elapsedMs", static_cast<int>(elapsed));
    EXPECT_GE(elapsed, kDeadlineMs);
    EXPECT_LE(elapsed, kLatestMs);
    EXPECT_EQ(handle, 4711);
    EXPECT_EQ(listedByAddress(&fxRegistry, address().c_str()), nullptr);
    // Open sends the single byte 05 and waits for an answer, so a mute PLC is noticed here and not
    // at the first operation.
    EXPECT_TRUE(tracedOnce(trace, "05", "", PLC_TIMEOUT));
}

INSTANTIATE_TEST_SUITE_P(Lines, FxSilent, ::testing::Values(Line::Tcp, Line::Serial), lineName);

class FxHalfAnswer : public FxLinkTest {
protected:
    void SetUp() override {
        // A complete answer to getM has 44 bytes: start, 40 digits, ETX and two checksum digits.
        // The first ten are the start byte and nine '0' characters, so the reader keeps waiting
        // for the rest until the deadline.
        Bytes frame = framedAnswer(std::string(40, '0'));
        serve(std::make_unique<CannedFx>(Bytes(frame.begin(), frame.begin() + 10)));
    }
};

TEST_P(FxHalfAnswer, TheBytesReceivedSoFarAreTraced) {
    TraceCapture trace;
    // Filled beforehand, so the empty string expected below proves that a failed getM clears the
    // text.
    char text[kTextSize] = "x";
    int64_t start = nowMs();
    EXPECT_EQ(mitsubishiPlc_getM(handle_, text), PLC_TIMEOUT);
    int64_t elapsed = nowMs() - start;
    RecordProperty("elapsedMs", static_cast<int>(elapsed));
    EXPECT_GE(elapsed, kDeadlineMs);
    EXPECT_LE(elapsed, kLatestMs);
    EXPECT_STREQ(text, "");
    EXPECT_TRUE(tracedOnce(trace, std::nullopt, "02303030303030303030", PLC_TIMEOUT));
}

INSTANTIATE_TEST_SUITE_P(Lines, FxHalfAnswer, ::testing::Values(Line::Tcp, Line::Serial), lineName);

TEST(FxFakeDeadline, ReadsNeverWaitPastTheTimeLeft) {
    PlatformOverride override;
    FakeSerialPort port(override);
    PlcHandle handle = -1;
    ASSERT_EQ(mitsubishiPlc_open(&handle, "COM9:9600"), PLC_OK);
    // Muted only after the open, which needs its answer. The waits are cleared and the call count
    // is noted for the same reason: the checks below see just the getD.
    port.responder = [](const Bytes&) { return Bytes(); };
    port.readWaits.clear();
    size_t before = port.calls.size();
    int32_t value = 0;
    int64_t start = nowMs();
    EXPECT_EQ(mitsubishiPlc_getD(handle, 0, &value), PLC_TIMEOUT);
    int64_t elapsed = nowMs() - start;
    ::testing::Test::RecordProperty("elapsedMs", static_cast<int>(elapsed));
    EXPECT_GE(elapsed, kDeadlineMs);
    EXPECT_LE(elapsed, kLatestMs);
    // One read of the time left and 1 ms, then a last short one at most.
    ASSERT_GE(port.readWaits.size(), 1u);
    ASSERT_LE(port.readWaits.size(), 3u);
    // 3001 is the full 3000 ms plus the extra 1 ms; 2990 allows for some 10 ms spent before the
    // read begins.
    EXPECT_GE(port.readWaits[0], 2990u);
    EXPECT_LE(port.readWaits[0], 3001u);
    for (size_t i = 1; i < port.readWaits.size(); ++i) EXPECT_LE(port.readWaits[i], 11u);
    std::vector<std::string> calls = port.callsSince(before);
    // Two purges enclose the exchange; four calls leave room for at least a write and a read
    // between them.
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(calls.front(), "purge 08");
    EXPECT_EQ(calls.back(), "purge 08");
    EXPECT_EQ(mitsubishiPlc_close(handle), PLC_OK);
}

}  // namespace
}  // namespace fx_test
