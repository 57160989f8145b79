// Support of the FX5U suites.
#include "fx5u_support.h"

#include "tests/support/library_records.h"

namespace fx5u_test {

namespace {

const int kRequestWaitMs = 2000;

}  // namespace

// Returns 0 while the frame is still incomplete. Bytes 4 and 5 hold, high byte first, the number
// of bytes after the first six: 00 06 gives a 12-byte request, so 11 buffered bytes still yield 0.
size_t CannedFx5u::requestLength(const uint8_t* data, size_t length) {
    if (length < 6) return 0;
    size_t total = 6 + static_cast<size_t>((data[4] << 8) | data[5]);
    return length >= total ? total : 0;
}

Bytes CannedFx5u::answer(const uint8_t* request, size_t length, plcsim::PlcMemory&) {
    if (length < 7) return Bytes();
    // The length field counts the unit byte plus the PDU, hence the + 1: a 5-byte PDU announces 00
    // 06. An override of 0 or more changes only this field, not the bytes sent.
    int announced = announced_ >= 0 ? announced_ : static_cast<int>(pdu_.size()) + 1;
    Bytes out = {
        request[0], request[1], 0, 0, static_cast<uint8_t>(announced >> 8), static_cast<uint8_t>(announced & 0xFF),
        request[6]};
    out.insert(out.end(), pdu_.begin(), pdu_.end());
    return out;
}

void Fx5uFixture::SetUp() {
    auto protocol = std::make_unique<plcsim::Fx5uProtocol>();
    // Taken before the move, which leaves `protocol` empty.
    fx5u_ = protocol.get();
    serve(std::move(protocol));
}

void Fx5uFixture::serve(std::unique_ptr<plcsim::Protocol> protocol) {
    // The link closes while its old peer is still running. `open_` is set only after both
    // assertions pass, so a failed open leaves closeLink() nothing to do.
    closeLink();
    if (sim_) sim_->stop();
    sim_ = std::make_unique<plcsim::Simulator>(std::move(protocol));
    ASSERT_TRUE(sim_->startTcp());
    ASSERT_EQ(mitsubishiFX5UPlc_open(&handle_, sim_->address().c_str()), PLC_OK);
    open_ = true;
}

void Fx5uFixture::TearDown() {
    closeLink();
    if (sim_) sim_->stop();
}

void Fx5uFixture::closeLink() {
    if (!open_) return;
    EXPECT_EQ(mitsubishiFX5UPlc_close(handle_), PLC_OK);
    open_ = false;
}

std::vector<Bytes> Fx5uFixture::requestsAfter(size_t count) {
    // A timeout is a non-fatal failure and the list is still returned, so it can be shorter than
    // `count`.
    EXPECT_TRUE(sim_->waitForRequests(count, kRequestWaitMs)) << "expected " << count << " requests";
    return sim_->requests();
}

uint16_t Fx5uFixture::counterOfLink() {
    LinkRef ref = acquireLink(&fx5uRegistry, handle_);
    EXPECT_EQ(ref.status(), PLC_OK);
    return ref.status() == PLC_OK ? ref.as<Fx5uLink>()->transactionCounter : 0;
}

void Fx5uFixture::setCounterOfLink(uint16_t value) {
    LinkRef ref = acquireLink(&fx5uRegistry, handle_);
    ASSERT_EQ(ref.status(), PLC_OK);
    ref.as<Fx5uLink>()->transactionCounter = value;
}

// Both 16-bit fields and the identifier go high byte first: request(0x0102, 3, 0x0010, 1) gives 01
// 02 00 00 00 06 01 03 00 10 00 01.
Bytes request(uint16_t transaction, uint8_t function, uint16_t address, uint16_t value) {
    return {static_cast<uint8_t>(transaction >> 8),
            static_cast<uint8_t>(transaction & 0xFF),
            0x00,
            0x00,
            0x00,
            0x06,
            0x01,
            function,
            static_cast<uint8_t>(address >> 8),
            static_cast<uint8_t>(address & 0xFF),
            static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(value & 0xFF)};
}

}  // namespace fx5u_test
