// What the TCP-only families share, once for each of them: the open's refusals, the close and its
// failure, a close while an exchange waits, the drain of trailing bytes, a
// peer that goes away, and exchanges that succeed leaving no trace.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "tcp_family_support.h"

namespace tcp_family {
namespace {

using TcpFamilies = TcpFamilyTest;

// A serial text or a malformed address is refused before any connection is
// tried, the handle left as it was; what each family refuses beyond these (its
// longest text) is in its own suite.
TEST_P(TcpFamilies, OpenRefusesSerialTextsAndMalformedAddressesWithoutConnecting) {
    PlcHandle h = 4242;
    struct Case {
        const char* address;
        PlcHandle* out;
        PlcResult expected;
    } cases[] = {
        {"COM3:9600", &h, PLC_NOT_SUPPORTED},
        {"com1:9600", &h, PLC_NOT_SUPPORTED},
        {"C", &h, PLC_NOT_SUPPORTED},
        {"c", &h, PLC_NOT_SUPPORTED},
        {"/dev/ttyS0:9600", &h, PLC_NOT_SUPPORTED},
        {"/127.0.0.1:2000", &h, PLC_NOT_SUPPORTED},
        {"127.0.0.1", &h, PLC_INVALID_ARGUMENT},
        {"192.168.0.20", &h, PLC_INVALID_ARGUMENT},
        {":2000", &h, PLC_INVALID_ARGUMENT},
        {"127.0.0.1:port", &h, PLC_INVALID_ARGUMENT},
        {"", &h, PLC_INVALID_ARGUMENT},
        {nullptr, &h, PLC_INVALID_ARGUMENT},
        {"127.0.0.1:2000", nullptr, PLC_INVALID_ARGUMENT},
    };
    ConnectCounter connects;
    for (auto& c : cases) {
        EXPECT_EQ(family().open(c.out, c.address), c.expected) << (c.address ? c.address : "(null)");
    }
    EXPECT_EQ(connects.attempts(), 0);
    EXPECT_EQ(h, 4242);
    EXPECT_EQ(listedLinks(), 1u);
}

TEST_P(TcpFamilies, CloseEndsTheLinkAndItsHandle) {
    PlcHandle h = handle_;
    closeLink();
    EXPECT_EQ(family().close(h), PLC_INVALID_HANDLE);
    EXPECT_EQ(family().setM(h, 1), PLC_INVALID_HANDLE);
    EXPECT_EQ(listedLinks(), 0u);
    // The text can be opened again, on a new connection.
    openLink();
    ASSERT_EQ(family().setM(handle_, 1), PLC_OK);
    ASSERT_TRUE(sim_->waitForRequests(1, 2000));
    EXPECT_EQ(hexOf(sim_->requests()[0]), family().setMRequest(1));
    EXPECT_EQ(sim_->connectionCount(), 2u);
}

TEST_P(TcpFamilies, FailedCloseKeepsTheLinkUsable) {
    {
        PlatformOverride override;
        override.ops().socketClose = failingSocketClose;
        EXPECT_EQ(family().close(handle_), PLC_SYSTEM_ERROR);
    }
    EXPECT_EQ(listedLinks(), 1u);
    EXPECT_EQ(family().setM(handle_, 4), PLC_OK);
    EXPECT_TRUE(sim_->memory().bit(4));
    closeLink();  // a second close succeeds
}

TEST_P(TcpFamilies, CloseDuringAnExchangeWakesItAndWaits) {
    sim_->faults().silent = true;
    std::atomic<PlcResult> result{PLC_OK};
    std::thread exchange([&] { result = family().waitingExchange(handle_); });
    ASSERT_TRUE(sim_->waitForRequests(1, 2000));
    int64_t start = nowMs();
    EXPECT_EQ(family().close(handle_), PLC_OK);
    open_ = false;
    exchange.join();
    EXPECT_LT(millisecondsSince(start), 2000);  // woken, not left to its deadline
    EXPECT_NE(result.load(), PLC_OK);
    EXPECT_NE(result.load(), PLC_TIMEOUT);
    EXPECT_EQ(listedLinks(), 0u);
}

TEST_P(TcpFamilies, TrailingBytesAreDrainedBeforeTheNextExchange) {
    family().prepareAnswer(*sim_);
    sim_->faults().trailingBytes = 9;
    ASSERT_EQ(family().setM(handle_, 7), PLC_OK);
    peer::sleepMs(100);  // the trailing bytes are in before the next request
    sim_->faults().trailingBytes = 0;
    FamilyTrace trace(family());
    family().expectPreparedAnswer(handle_);
    trace.finish();
    EXPECT_TRUE(trace.fileLines().empty());
}

TEST_P(TcpFamilies, PeerCloseIsADisconnectionTracedWithAnEmptyAnswer) {
    struct Case {
        const char* what;
        std::atomic<bool> plcsim::CommonFaults::*fault;
    } cases[] = {
        {"orderly close", &plcsim::CommonFaults::closeOnRequest},
        {"reset", &plcsim::CommonFaults::resetOnRequest},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        sim_->faults().*c.fault = true;
        FamilyTrace trace(family());
        EXPECT_EQ(family().setM(handle_, 10), PLC_DISCONNECTED);
        trace.finish();
        EXPECT_TRUE(tracedOnce(trace, family().setMRequest(10), "", PLC_DISCONNECTED));
        EXPECT_EQ(trace.stdoutLines().size(), 2u);
        EXPECT_EQ(listedLinks(), 1u);  // the link stays open
        sim_->faults().*c.fault = false;
        closeLink();
        openLink();
    }
}

TEST_P(TcpFamilies, GoodExchangesWriteNothingToTheLog) {
    std::error_code ec;
    bool logDirectoryBefore = std::filesystem::exists("quelvo_log", ec);
    FamilyTrace trace(family());
    family().runEveryOperation(handle_);
    trace.finish();
    EXPECT_TRUE(trace.fileLines().empty());
    EXPECT_TRUE(trace.stdoutLines().empty());
    // In a process of its own no line was ever written, so not even the directory is made.
    if (!logDirectoryBefore) {
        EXPECT_FALSE(std::filesystem::exists("quelvo_log", ec));
    }
}

INSTANTIATE_TEST_SUITE_P(Families, TcpFamilies, ::testing::ValuesIn(kTcpFamilies), familyName);

}  // namespace
}  // namespace tcp_family
