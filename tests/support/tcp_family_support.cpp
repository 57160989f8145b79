// The table of TCP families and the fixture over it.
#include "tcp_family_support.h"

#include <string.h>

#include "family_traces.h"
#include "fx5u_support.h"
#include "tools/plcsim/protocol_fx5u.h"
#include "tools/plcsim/protocol_siemens.h"

namespace tcp_family {

namespace {

const int kTextSize = 161;  // an M text or status text and its NUL

// ---- FX5U ----

const uint8_t kWriteCoil = 0x05;
const uint8_t kReadCoils = 0x01;

const int32_t kFx5uPreparedRegister = 3;
const int32_t kFx5uPreparedValue = 333;

const uint16_t kSiemensPreparedStatus = 0x0203;

// The first word of the family's trace lines ("siemens" of "siemens plc send: ...").
std::string traceNameOf(const TcpFamily& family) {
    // The family's type must have a row of trace lines, as the result is dereferenced unchecked.
    std::string line = traceLinesOf(family.type)->sendLine;
    return line.substr(0, line.find(' '));
}

}  // namespace

// The lambdas capture nothing, which is what lets them convert to the plain function pointers of
// TcpFamily. Their order must follow its fields.
const TcpFamily kFx5u = {
    "Fx5u",
    PLC_TYPE_MITSUBISHI_FX5U,
    [] { return std::unique_ptr<plcsim::Protocol>(std::make_unique<plcsim::Fx5uProtocol>()); },
    mitsubishiFX5UPlc_open,
    mitsubishiFX5UPlc_close,
    [](PlcHandle h, int32_t bit) { return mitsubishiFX5UPlc_setM(h, bit, 1); },
    [](int32_t bit) { return hexOf(fx5u_test::request(0, kWriteCoil, static_cast<uint16_t>(bit), 0xFF00)); },
    [](PlcHandle h) {
        int32_t value = 0;
        return mitsubishiFX5UPlc_getD(h, 1, &value);
    },
    [](plcsim::Simulator& sim) { sim.memory().setReg(kFx5uPreparedRegister, kFx5uPreparedValue); },
    [](PlcHandle h) {
        // Starts at a value other than the prepared 333, so a read that reports success without
        // storing anything is caught.
        int32_t value = -1;
        // A failed ASSERT returns from this lambda only; the calling test goes on unless it checks
        // for a fatal failure itself.
        ASSERT_EQ(mitsubishiFX5UPlc_getD(h, kFx5uPreparedRegister, &value), PLC_OK);
        EXPECT_EQ(value, kFx5uPreparedValue);
    },
    [](PlcHandle h) {
        char text[kTextSize];
        int32_t value = 0;
        // Transaction 4, read coils, address 0, count 8: the string sent below spells the same
        // fields. The length 12 is 6 bytes up to and including the length field, plus the 6 it
        // announces (unit, function, two for the address, two for the count).
        plcsim::Bytes raw = fx5u_test::request(4, kReadCoils, 0, 8);
        EXPECT_EQ(mitsubishiFX5UPlc_setM(h, 10, 1), PLC_OK);
        EXPECT_EQ(mitsubishiFX5UPlc_getM(h, text), PLC_OK);
        EXPECT_EQ(mitsubishiFX5UPlc_setD(h, 10, 10), PLC_OK);
        EXPECT_EQ(mitsubishiFX5UPlc_getD(h, 10, &value), PLC_OK);
        EXPECT_EQ(mitsubishiFX5UPlc_sendBytes(h, raw.data(), 12), PLC_OK);
        EXPECT_EQ(mitsubishiFX5UPlc_sendString(h, "000400000006010100000008"), PLC_OK);
        // Checks the round trip through register 10. The EXPECTs above do not stop on a failure,
        // so each operation runs even when an earlier one failed.
        EXPECT_EQ(value, 10);
    },
};

const TcpFamily kSiemens = {
    "Siemens",
    PLC_TYPE_SIEMENS,
    [] { return std::unique_ptr<plcsim::Protocol>(std::make_unique<plcsim::SiemensProtocol>()); },
    siemensPlc_open,
    siemensPlc_close,
    [](PlcHandle h, int32_t bit) { return siemensPlc_setM(h, bit); },
    [](int32_t bit) {
        // The request is two bytes, the command and the bit number, with no value byte. The cast
        // keeps the low 8 bits, so the bit must lie in 0 to 255.
        return hexOf({plcsim::SiemensProtocol::kSetM, static_cast<uint8_t>(bit)});
    },
    [](PlcHandle h) {
        char text[kTextSize];
        return siemensPlc_getM(h, text);
    },
    [](plcsim::Simulator& sim) {
        // The cast is unchecked and holds only for a simulator made with this row's own protocol.
        static_cast<plcsim::SiemensProtocol&>(sim.protocol()).setStatus(kSiemensPreparedStatus);
    },
    [](PlcHandle h) {
        char text[kTextSize];
        // Without the drain the answer would start with a trailing byte and be refused.
        ASSERT_EQ(siemensPlc_getM(h, text), PLC_OK);
        // The text runs from bit 0 upwards: 0x0203 has bits 0, 1 and 9 set, which puts a '1' at
        // indexes 0, 1 and 9.
        EXPECT_STREQ(text, "1100000001000000");
    },
    [](PlcHandle h) {
        const uint8_t raw[] = {0x55};
        char text[kTextSize];
        EXPECT_EQ(siemensPlc_setM(h, 10), PLC_OK);
        EXPECT_EQ(siemensPlc_getM(h, text), PLC_OK);
        EXPECT_EQ(siemensPlc_sendBytes(h, raw, 1), PLC_OK);
        EXPECT_EQ(siemensPlc_sendString(h, "66 77"), PLC_OK);
    },
};

const std::vector<const TcpFamily*> kTcpFamilies = {&kFx5u, &kSiemens};

std::string familyName(const ::testing::TestParamInfo<const TcpFamily*>& info) { return info.param->name; }

FamilyTrace::FamilyTrace(const TcpFamily& family) : ::TraceCapture(traceNameOf(family), Output::LogFilesAndStdout) {}

void TcpFamilyTest::SetUp() {
    // The simulator must be listening before openLink(), which asks it for its address. If
    // startTcp() fails, the ASSERT leaves SetUp with open_ still false.
    sim_ = std::make_unique<plcsim::Simulator>(family().protocol());
    ASSERT_TRUE(sim_->startTcp());
    openLink();
}

void TcpFamilyTest::TearDown() {
    // The link is closed while its peer still runs. TearDown also follows a SetUp that ended
    // early, hence the checks on open_ and sim_.
    closeLink();
    if (sim_) sim_->stop();
}

const PlcFamily& TcpFamilyTest::row() const { return *familyOfType(family().type); }

void TcpFamilyTest::openLink() {
    // On a failure the ASSERT returns before open_ is set, so closeLink() does not touch a handle
    // that was never opened.
    ASSERT_EQ(family().open(&handle_, sim_->address().c_str()), PLC_OK);
    open_ = true;
}

void TcpFamilyTest::closeLink() {
    // Makes a second call harmless, so a test may close the link early. A test that closes handle_
    // by another way must clear open_ itself, or TearDown closes it again.
    if (!open_) return;
    EXPECT_EQ(family().close(handle_), PLC_OK);
    open_ = false;
}

uint32_t TcpFamilyTest::listedLinks() const { return row().links.registry->links->count; }

}  // namespace tcp_family
