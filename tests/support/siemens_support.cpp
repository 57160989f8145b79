// Support of the Siemens suites.
#include "siemens_support.h"

namespace siemens_test {

namespace {

// Gives each test a simulated PLC on TCP with one open link, and takes both down afterwards. The
// open_ flag is set after a successful open and cleared by the close, so a test may close early
// and the teardown skips it.
const int kByteWaitMs = 2000;
const int kByteWaitStepMs = 5;

}  // namespace

void SiemensFixture::SetUp() {
    auto protocol = std::make_unique<plcsim::SiemensProtocol>();
    // Taken before the move, which leaves `protocol` null.
    plc_ = protocol.get();
    sim_ = std::make_unique<plcsim::Simulator>(std::move(protocol));
    ASSERT_TRUE(sim_->startTcp());
    ASSERT_EQ(siemensPlc_open(&handle_, sim_->address().c_str()), PLC_OK);
    open_ = true;
}

void SiemensFixture::TearDown() {
    closeLink();
    if (sim_) sim_->stop();
}

void SiemensFixture::closeLink() {
    if (!open_) return;
    EXPECT_EQ(siemensPlc_close(handle_), PLC_OK);
    open_ = false;
}

Bytes SiemensFixture::bytesAfter(size_t count) {
    int64_t start = nowMs();
    Bytes bytes = sim_->receivedBytes();
    // On a timeout the bytes that did come are still returned, after the failed expectation.
    while (bytes.size() < count && millisecondsSince(start) < kByteWaitMs) {
        peer::sleepMs(kByteWaitStepMs);
        bytes = sim_->receivedBytes();
    }
    EXPECT_GE(bytes.size(), count) << "expected " << count << " bytes, got " << hexOf(bytes);
    return bytes;
}

}  // namespace siemens_test
