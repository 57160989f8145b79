// The FX family on serial lines: line settings that must hold whatever the
// device, and the refusals of a port that cannot be had.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include "fx_support.h"
#include "tests/support/library_records.h"
#include "tests/support/platform_override.h"
#include "tests/support/test_process.h"

namespace fx_test {
namespace {

class FxSerialLine : public ::testing::Test {
protected:
    void SetUp() override { start(std::make_unique<plcsim::FxProtocol>()); }
    void TearDown() override {
        if (sim_) sim_->stop();
    }
    void start(std::unique_ptr<plcsim::Protocol> protocol) {
        if (sim_) sim_->stop();
        sim_ = std::make_unique<plcsim::Simulator>(std::move(protocol));
        std::string whyNot;
        if (!serial_.start(*sim_, &whyNot)) GTEST_SKIP() << whyNot;
    }
    // A line left cooked by its last user (echo, line editing, CR/LF
    // translation, XON/XOFF, signal characters): the open must make it raw.
    void cookLine() {
#if !defined(_WIN32)
        std::string output;
        ASSERT_EQ(testproc::runProgram({"stty", "sane", "-F", serial_.device()}, &output, testproc::nullDevice()), 0);
#endif
    }
    // A request that a close cut short may still be on its way through the
    // pair: the PLC must meet it while still silent, or its answer would
    // meet the next open's greeting. Waits until nothing has come for 50 ms.
    void waitForQuietLine() {
        const int64_t kQuietMs = 50;
        const int64_t kAtMostMs = 1000;
        int64_t start = nowMs();
        size_t seen = sim_->receivedBytes().size();
        int64_t quietSince = start;
        while (nowMs() - quietSince < kQuietMs && nowMs() - start < kAtMostMs) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            size_t now = sim_->receivedBytes().size();
            if (now != seen) {
                seen = now;
                quietSince = nowMs();
            }
        }
    }

    PlcResult open(int baud, PlcHandle* handle) {
        serial_.prepareOpen();
        return mitsubishiPlc_open(handle, serial_.address(baud).c_str());
    }

    std::unique_ptr<plcsim::Simulator> sim_;
    SerialLine serial_;
};

TEST_F(FxSerialLine, ReopensAtTheSameBaudRate) {
    // A pty keeps 8 data bits and refuses a change of nothing but size or
    // parity: the second open at one rate must still succeed.
    for (int i = 0; i < 3; ++i) {
        PlcHandle handle = -1;
        ASSERT_EQ(open(9600, &handle), PLC_OK) << "open " << i;
        EXPECT_EQ(mitsubishiPlc_setM(handle, i, 1), PLC_OK);
        EXPECT_EQ(mitsubishiPlc_close(handle), PLC_OK);
    }
    EXPECT_TRUE(sim_->memory().bit(2));
}

TEST_F(FxSerialLine, ControlCharactersGoOutUnchanged) {
    cookLine();
    PlcHandle handle = -1;
    ASSERT_EQ(open(9600, &handle), PLC_OK);
    // CR, LF, XON, XOFF, DEL, SUB, FS, EOT, ESC, BS and ETX itself: no translation,
    // no flow control, no line editing, no signals.
    Bytes frame = plcsim::fxFrame(0x02, std::string("Z\x0D\x0A\x11\x13\x7F\x1A\x1C\x04\x1B\x08", 11));
    sim_->clearRecords();
    EXPECT_EQ(mitsubishiPlc_sendBytes(handle, frame.data(), static_cast<int32_t>(frame.size())), PLC_FAILED);
    EXPECT_EQ(hexOf(sim_->receivedBytes()), hexOf(frame));
    EXPECT_EQ(mitsubishiPlc_close(handle), PLC_OK);
}

TEST_F(FxSerialLine, ControlCharactersComeInUnchanged) {
    std::string data;
    for (int i = 0; i < 4; ++i) data += std::string("\x0D\x0A\x11\x13\x7F\x1A\x1C\x04\x1B\x08", 10);
    start(std::make_unique<CannedFx>(framedAnswer(data)));
    if (IsSkipped()) return;
    cookLine();
    PlcHandle handle = -1;
    ASSERT_EQ(open(9600, &handle), PLC_OK);
    // Every character outside the digits and letters counts 255: each byte is 0xEF.
    char text[kTextSize];
    EXPECT_EQ(mitsubishiPlc_getM(handle, text), PLC_OK);
    std::string expected;
    for (int i = 0; i < 20; ++i) expected += "11110111";
    EXPECT_EQ(std::string(text), expected);
    EXPECT_EQ(mitsubishiPlc_close(handle), PLC_OK);
}

// A read waits for the first byte with the close as its other way out: a
// close at any moment of the exchange, before the read waits or while it
// does, ends it at once, never at the deadline.
TEST_F(FxSerialLine, ACloseAtAnyMomentWakesTheWaitingExchangeAtOnce) {
    const int64_t kAtOnceMs = 250;
    int64_t slowest = 0;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        sim_->faults().silent = false;
        PlcHandle handle = -1;
        ASSERT_EQ(open(9600, &handle), PLC_OK);
        sim_->faults().silent = true;
        PlcResult result = -1;
        int64_t ended = 0;
        std::thread user([&] {
            char text[kTextSize];
            result = mitsubishiPlc_getM(handle, text);
            ended = nowMs();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(round * 3));
        int64_t closeStart = nowMs();
        EXPECT_EQ(mitsubishiPlc_close(handle), PLC_OK);
        user.join();
        EXPECT_TRUE(result == PLC_DISCONNECTED || result == PLC_INVALID_HANDLE) << result;
        EXPECT_LT(ended - closeStart, kAtOnceMs);
        slowest = std::max(slowest, ended - closeStart);
        waitForQuietLine();
    }
    RecordProperty("slowestWakeMs", static_cast<int>(slowest));
}

// The first serial close fails as a close of the system would, and every
// later one is the real close. On POSIX the backend's own close runs and
// meets a descriptor it cannot close (the port is given its number back
// afterwards), so what the backend keeps for the port is put to the test;
// Win32 cannot give a closed handle its value back, so there the close fails
// before the backend is reached. While the number is free, any descriptor
// another thread of the test makes would take it and lose it to the port's
// return, so a thread given to joinFirst is joined before the failure.
struct FailingPortClose {
    static PlatformOps real;
    static std::atomic<int> failuresLeft;
    static std::thread* joinFirst;
    static int close(PlatformHandle port) {
        if (failuresLeft.fetch_sub(1) <= 0) return real.serialClose(port);
        if (joinFirst && joinFirst->joinable()) joinFirst->join();
#if defined(_WIN32)
        real.setLastSystemError(PLATFORM_ERROR_GEN_FAILURE);
        return 0;
#else
        int fd = static_cast<int>(reinterpret_cast<intptr_t>(port));
        int saved = dup(fd);
        ::close(fd);
        int result = real.serialClose(port);
        uint32_t why = real.lastSystemError();
        if (saved >= 0) {
            dup2(saved, fd);
            ::close(saved);
        }
        real.setLastSystemError(why);
        return result;
#endif
    }
    explicit FailingPortClose(PlatformOverride& override) {
        real = override.original();
        failuresLeft = 1;
        joinFirst = nullptr;
        override.ops().serialClose = close;
    }
    ~FailingPortClose() { joinFirst = nullptr; }
};
PlatformOps FailingPortClose::real;
std::atomic<int> FailingPortClose::failuresLeft{0};
std::thread* FailingPortClose::joinFirst = nullptr;

// A close that fails keeps the port and its wake-up: after waking an
// exchange, every later operation is disconnected at once; with nobody
// inside, the link stays usable and a later close still wakes an exchange.
TEST_F(FxSerialLine, AFailedCloseKeepsThePortAndItsWakeUp) {
    const int64_t kAtOnceMs = 250;
    for (bool exchangeInside : {true, false}) {
        SCOPED_TRACE(exchangeInside ? "an exchange inside" : "nobody inside");
        sim_->faults().silent = false;
        PlcHandle handle = -1;
        ASSERT_EQ(open(9600, &handle), PLC_OK);
        sim_->clearRecords();
        {
            PlatformOverride override;
            FailingPortClose failing(override);
            if (exchangeInside) {
                sim_->faults().silent = true;
                PlcResult result = -1;
                std::thread user([&] { result = mitsubishiPlc_setM(handle, 3, 1); });
                EXPECT_TRUE(sim_->waitForRequests(1, 2000));
                // The close fails only once the exchange has left the link.
                FailingPortClose::joinFirst = &user;
                int64_t closeStart = nowMs();
                EXPECT_EQ(mitsubishiPlc_close(handle), PLC_SYSTEM_ERROR);
                if (user.joinable()) user.join();
                EXPECT_LT(nowMs() - closeStart, kAtOnceMs);
                EXPECT_EQ(result, PLC_DISCONNECTED);
                sim_->faults().silent = false;
                int64_t start = nowMs();
                EXPECT_EQ(mitsubishiPlc_setM(handle, 3, 1), PLC_DISCONNECTED);
                EXPECT_LT(nowMs() - start, kAtOnceMs);
            } else {
                EXPECT_EQ(mitsubishiPlc_close(handle), PLC_SYSTEM_ERROR);
                EXPECT_FALSE(sim_->memory().bit(5));
                EXPECT_EQ(mitsubishiPlc_setM(handle, 5, 1), PLC_OK);
                EXPECT_TRUE(sim_->memory().bit(5));
                sim_->faults().silent = true;
                size_t before = sim_->requestCount();
                PlcResult result = -1;
                std::thread user([&] { result = mitsubishiPlc_setM(handle, 4, 1); });
                EXPECT_TRUE(sim_->waitForRequests(before + 1, 2000));
                int64_t closeStart = nowMs();
                EXPECT_EQ(mitsubishiPlc_close(handle), PLC_OK);
                user.join();
                EXPECT_LT(nowMs() - closeStart, kAtOnceMs);
                EXPECT_TRUE(result == PLC_DISCONNECTED || result == PLC_INVALID_HANDLE) << result;
                handle = -1;
            }
        }
        if (handle != -1) {
            EXPECT_EQ(mitsubishiPlc_close(handle), PLC_OK);
        }
        EXPECT_EQ(listedByAddress(&fxRegistry, serial_.address(9600).c_str()), nullptr);
        waitForQuietLine();
    }
}

TEST_F(FxSerialLine, AnOpenPortIsNotOpenedAgain) {
#if defined(_WIN32)
    GTEST_SKIP() << "Wine lets a COM port be opened twice whatever the share mode";
#endif
    PlcHandle first = -1;
    ASSERT_EQ(open(9600, &first), PLC_OK);
    PlcHandle second = 4711;
    EXPECT_EQ(open(19200, &second), PLC_FAILED);
    EXPECT_EQ(second, 4711);
    EXPECT_EQ(mitsubishiPlc_close(first), PLC_OK);
    ASSERT_EQ(open(19200, &second), PLC_OK);
    EXPECT_EQ(mitsubishiPlc_close(second), PLC_OK);
}

TEST_F(FxSerialLine, ARateTheSystemCannotSetFailsTheConfiguration) {
#if defined(_WIN32)
    GTEST_SKIP() << "Wine hands any rate to a pty without complaint";
#endif
    const int rates[] = {12345, 0, -9600, 2147483647};
    for (int rate : rates) {
        PlcHandle handle = 4711;
        EXPECT_EQ(open(rate, &handle), PLC_SYSTEM_ERROR) << rate;
        EXPECT_EQ(handle, 4711);
        EXPECT_EQ(listedByAddress(&fxRegistry, serial_.address(rate).c_str()), nullptr);
    }
    // Each refusal released the port again.
    PlcHandle handle = -1;
    ASSERT_EQ(open(9600, &handle), PLC_OK);
    EXPECT_EQ(mitsubishiPlc_close(handle), PLC_OK);
}

TEST_F(FxSerialLine, DescriptorZeroIsNeverAPort) {
#if defined(_WIN32)
    GTEST_SKIP() << "descriptors are a POSIX matter";
#else
    int saved = dup(0);
    ASSERT_GE(saved, 0);
    close(0);
    PlcHandle handle = -1;
    PlcResult result = open(9600, &handle);
    dup2(saved, 0);
    close(saved);
    ASSERT_EQ(result, PLC_OK);
    EXPECT_NE(handle, 0);
    {
        LinkRef ref = acquireLink(&fxRegistry, handle);
        ASSERT_EQ(ref.status(), PLC_OK);
        EXPECT_NE(ref.as<FxLink>()->port, nullptr);
    }
    EXPECT_EQ(mitsubishiPlc_setM(handle, 0, 1), PLC_OK);
    EXPECT_EQ(mitsubishiPlc_close(handle), PLC_OK);
#endif
}

// Windows opens a port above COM9 only as \\.\COM12; the host's text stays
// what the registry keeps and what the duplicate rule compares.
TEST(FxSerialDevice, APortAboveNineOpensUnderTheHostsText) {
    plcsim::Simulator sim(plcsim::makeFxProtocol());
    SerialLine line(ComPair::AboveNine);
    std::string whyNot;
    if (!line.start(sim, &whyNot)) GTEST_SKIP() << whyNot;
    line.prepareOpen();
    std::string address = line.address(9600);
    PlcHandle handle = -1;
    ASSERT_EQ(mitsubishiPlc_open(&handle, address.c_str()), PLC_OK) << address;
    EXPECT_EQ(mitsubishiPlc_setM(handle, 12, 1), PLC_OK);
    EXPECT_TRUE(sim.memory().bit(12));
    char text[161] = {};
    EXPECT_EQ(mitsubishiPlc_getM(handle, text), PLC_OK);
    EXPECT_EQ(text[12], '1');

    auto* link = static_cast<FxLink*>(listedByAddress(&fxRegistry, address.c_str()));
    ASSERT_NE(link, nullptr);
    EXPECT_STREQ(link->address, address.c_str());
    EXPECT_EQ(link->handle, handle);
    PlcHandle again = -1;
    EXPECT_EQ(mitsubishiPlc_open(&again, address.c_str()), PLC_ALREADY_OPEN);
    EXPECT_EQ(again, handle);
    EXPECT_EQ(mitsubishiPlc_close(handle), PLC_OK);
    EXPECT_EQ(listedByAddress(&fxRegistry, address.c_str()), nullptr);
    sim.stop();
}

TEST(FxSerialDevice, ADeviceThatCannotBeOpenedFails) {
#if defined(_WIN32)
    const char* addresses[] = {"COM99:9600", "COM4711:9600"};
#else
    const char* addresses[] = {"/dev/quelvo-no-such-line:9600", "/dev/null:9600", "/:9600"};
#endif
    for (const char* address : addresses) {
        PlcHandle handle = 4711;
        EXPECT_EQ(mitsubishiPlc_open(&handle, address), PLC_FAILED) << address;
        EXPECT_EQ(handle, 4711) << address;
        EXPECT_EQ(listedByAddress(&fxRegistry, address), nullptr) << address;
    }
}

}  // namespace
}  // namespace fx_test
