// The FX5U family through its exports against the in-process simulator: wire
// bytes, the order of the checks, answer handling and the frame trace.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "families/fx5u_modbus/fx5u_frames.h"
#include "fx5u_support.h"
#include "tests/support/library_records.h"
#include "tests/support/platform_override.h"

namespace fx5u_test {
namespace {

using Fx5u = Fx5uFixture;

// These are Modbus function codes. An exception answer repeats the code with its top bit set, so a
// refused 0x05 comes back as 0x85; the answer tests below rely on that form.
const uint8_t kReadCoils = 0x01;
const uint8_t kReadRegisters = 0x03;
const uint8_t kWriteCoil = 0x05;
const uint8_t kWriteRegister = 0x06;

// ---- wire bytes and the transaction counter ----

TEST_F(Fx5u, FirstSetMCarriesIdentifierZeroAndTheNextOne) {
    // The same call is made twice, so the two frames may differ in nothing but the transaction
    // identifier.
    ASSERT_EQ(mitsubishiFX5UPlc_setM(handle_, 10, 1), PLC_OK);
    ASSERT_EQ(mitsubishiFX5UPlc_setM(handle_, 10, 1), PLC_OK);
    auto requests = requestsAfter(2);
    ASSERT_EQ(requests.size(), 2u);
    // The frame reads as identifier 0000, protocol 0000, length 0006, unit 01, function 05,
    // address 000A (M10) and value FF00 for on. The length counts what follows it: one unit byte
    // and five bytes of function, address and value.
    EXPECT_EQ(hexOf(requests[0]), "0000000000060105000AFF00");
    EXPECT_EQ(hexOf(requests[1]), "0001000000060105000AFF00");
    EXPECT_TRUE(sim_->memory().bit(10));
}

// The cases share one link, so the identifiers 0 to 6 in the expected frames follow from the order
// of the table. A case that is inserted, removed or moved shifts the identifier of each one after
// it.
TEST_F(Fx5u, EachOperationSendsItsRequestByteExact) {
    int32_t value = -1;
    char text[kFx5uMTextSize];
    struct Case {
        const char* what;
        std::function<PlcResult()> call;
        Bytes expected;
    } cases[] = {
        {"setM value 2 is on", [&] { return mitsubishiFX5UPlc_setM(handle_, 255, 2); },
         request(0, kWriteCoil, 255, 0xFF00)},
        {"setM value -1 is on", [&] { return mitsubishiFX5UPlc_setM(handle_, 0, -1); },
         request(1, kWriteCoil, 0, 0xFF00)},
        {"setM value 0 is off", [&] { return mitsubishiFX5UPlc_setM(handle_, 255, 0); },
         request(2, kWriteCoil, 255, 0x0000)},
        {"getM reads 160 coils from 0", [&] { return mitsubishiFX5UPlc_getM(handle_, text); },
         request(3, kReadCoils, 0, 0x00A0)},
        {"setD", [&] { return mitsubishiFX5UPlc_setD(handle_, 300, 0xBEEF); }, request(4, kWriteRegister, 300, 0xBEEF)},
        {"setD at the top", [&] { return mitsubishiFX5UPlc_setD(handle_, 65535, 65535); },
         request(5, kWriteRegister, 65535, 0xFFFF)},
        {"getD reads one register", [&] { return mitsubishiFX5UPlc_getD(handle_, 65535, &value); },
         request(6, kReadRegisters, 65535, 0x0001)},
    };
    // n is both the number of requests sent so far and the number expected to have arrived.
    // Raising it before the wait makes requests.back() the frame of the case just run.
    size_t n = 0;
    for (auto& c : cases) {
        ASSERT_EQ(c.call(), PLC_OK) << c.what;
        auto requests = requestsAfter(++n);
        ASSERT_EQ(requests.size(), n) << c.what;
        EXPECT_EQ(hexOf(requests.back()), hexOf(c.expected)) << c.what;
    }
    // These values come from the whole sequence: the last getD reads back the 65535 that the setD
    // at the top stored, bit 255 went on in the first case and off in the third, and bit 0 is on
    // because -1 counts as on.
    EXPECT_EQ(value, 65535);
    EXPECT_FALSE(sim_->memory().bit(255));
    EXPECT_TRUE(sim_->memory().bit(0));
    EXPECT_EQ(sim_->memory().reg(300), 0xBEEF);
}

TEST_F(Fx5u, CounterWrapsAfterFFFF) {
    // Starting two below the wrap lets three exchanges cover the last identifiers and the return
    // to zero: FFFE, FFFF, 0000. The counter holds the next identifier to use, hence 1 at the end.
    setCounterOfLink(0xFFFE);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(mitsubishiFX5UPlc_setM(handle_, 1, 0), PLC_OK);
    auto requests = requestsAfter(3);
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(hexOf(requests[0]), hexOf(request(0xFFFE, kWriteCoil, 1, 0)));
    EXPECT_EQ(hexOf(requests[1]), hexOf(request(0xFFFF, kWriteCoil, 1, 0)));
    EXPECT_EQ(hexOf(requests[2]), hexOf(request(0x0000, kWriteCoil, 1, 0)));
    EXPECT_EQ(counterOfLink(), 1);
}

TEST_F(Fx5u, RawFrameAdvancesTheCounterOnlyWhenItCarriesTheCurrentIdentifier) {
    Bytes current = request(0, kWriteRegister, 7, 0x0102);
    Bytes other = request(0x1234, kWriteRegister, 8, 0x0304);
    // The link's counter is 0 here, so the first frame matches it and moves it to 1. The second
    // carries 0x1234, which is not 1, and leaves it alone; the setM that follows therefore goes
    // out with 1.
    ASSERT_EQ(mitsubishiFX5UPlc_sendBytes(handle_, current.data(), static_cast<int32_t>(current.size())), PLC_OK);
    ASSERT_EQ(mitsubishiFX5UPlc_sendBytes(handle_, other.data(), static_cast<int32_t>(other.size())), PLC_OK);
    ASSERT_EQ(mitsubishiFX5UPlc_setM(handle_, 3, 1), PLC_OK);
    auto requests = requestsAfter(3);
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0], current);  // sent unchanged
    EXPECT_EQ(requests[1], other);
    EXPECT_EQ(hexOf(requests[2]), hexOf(request(1, kWriteCoil, 3, 0xFF00)));
    EXPECT_EQ(sim_->memory().reg(7), 0x0102);
    EXPECT_EQ(sim_->memory().reg(8), 0x0304);
}

TEST_F(Fx5u, SendStringSendsTheBytesOfItsHexText) {
    // Spaces, tabs and line ends between the digits are skipped and both letter cases are taken.
    // What remains is a twelve-byte write of 0xABCD to register 0x10, and its identifier 0 is the
    // current one, so the counter moves to 1.
    ASSERT_EQ(mitsubishiFX5UPlc_sendString(handle_, " 0000 0000 0006 01\t06 0010 abCD\r\n"), PLC_OK);
    auto requests = requestsAfter(1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(hexOf(requests[0]), hexOf(request(0, kWriteRegister, 0x10, 0xABCD)));
    EXPECT_EQ(sim_->memory().reg(0x10), 0xABCD);
    EXPECT_EQ(counterOfLink(), 1);
}

TEST_F(Fx5u, LongerRawFramesAreExchangedAsWellAsTwelveByteOnes) {
    // Write Multiple Registers is not served: the exception answer is the PLC's refusal.
    Bytes frame = {0x00, 0x00, 0x00, 0x00, 0x00, 0x0B, 0x01, 0x10, 0x00,
                   0x01, 0x00, 0x02, 0x04, 0x00, 0x0A, 0x01, 0x02};
    // The frame has 17 bytes, six up to the end of the length field and the 0x0B = 11 that the
    // field announces. PLC_FAILED rather than PLC_INVALID_ARGUMENT tells that the frame passed the
    // checks, went out and was refused by the other side.
    ASSERT_EQ(mitsubishiFX5UPlc_sendBytes(handle_, frame.data(), static_cast<int32_t>(frame.size())), PLC_FAILED);
    auto requests = requestsAfter(1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], frame);
}

// ---- the order of the checks ----

TEST_F(Fx5u, ChecksRunInTheirOrder) {
    // Several cases break two rules at once, because the result then tells which check ran first.
    // With an unknown handle, setM of bit 300 gives PLC_INVALID_HANDLE, so its lookup precedes the
    // range, while getD of register 65536 gives PLC_OUT_OF_RANGE, so there the range precedes the
    // lookup.
    PlcHandle h = handle_;
    PlcHandle unknown = unknownHandle();
    // A refused getD must not write its out; 77 has to be there still when all cases have run.
    int32_t value = 77;
    char text[kFx5uMTextSize];
    uint8_t bytes[12] = {};
    struct Case {
        const char* what;
        std::function<PlcResult()> call;
        PlcResult expected;
    } cases[] = {
        {"setM looks up before the range", [&] { return mitsubishiFX5UPlc_setM(unknown, 300, 1); }, PLC_INVALID_HANDLE},
        {"setM bit 256", [&] { return mitsubishiFX5UPlc_setM(h, 256, 1); }, PLC_OUT_OF_RANGE},
        {"setM bit -1", [&] { return mitsubishiFX5UPlc_setM(h, -1, 1); }, PLC_OUT_OF_RANGE},
        {"setD looks up before the range", [&] { return mitsubishiFX5UPlc_setD(unknown, 65536, 1); },
         PLC_INVALID_HANDLE},
        {"setD register 65536", [&] { return mitsubishiFX5UPlc_setD(h, 65536, 1); }, PLC_OUT_OF_RANGE},
        {"setD register -1", [&] { return mitsubishiFX5UPlc_setD(h, -1, 1); }, PLC_OUT_OF_RANGE},
        {"setD value 65536", [&] { return mitsubishiFX5UPlc_setD(h, 0, 65536); }, PLC_OUT_OF_RANGE},
        {"setD value -1", [&] { return mitsubishiFX5UPlc_setD(h, 0, -1); }, PLC_OUT_OF_RANGE},
        {"getD tests the range before the lookup", [&] { return mitsubishiFX5UPlc_getD(unknown, 65536, &value); },
         PLC_OUT_OF_RANGE},
        {"getD register -1, unknown handle", [&] { return mitsubishiFX5UPlc_getD(unknown, -1, &value); },
         PLC_OUT_OF_RANGE},
        {"getD tests its out first", [&] { return mitsubishiFX5UPlc_getD(unknown, 65536, nullptr); },
         PLC_INVALID_ARGUMENT},
        {"getD unknown handle", [&] { return mitsubishiFX5UPlc_getD(unknown, 0, &value); }, PLC_INVALID_HANDLE},
        {"getM tests its text first", [&] { return mitsubishiFX5UPlc_getM(unknown, nullptr); }, PLC_INVALID_ARGUMENT},
        {"getM unknown handle", [&] { return mitsubishiFX5UPlc_getM(unknown, text); }, PLC_INVALID_HANDLE},
        {"sendString tests its text first", [&] { return mitsubishiFX5UPlc_sendString(unknown, nullptr); },
         PLC_INVALID_ARGUMENT},
        {"sendString unknown handle", [&] { return mitsubishiFX5UPlc_sendString(unknown, "zz"); }, PLC_INVALID_HANDLE},
        {"sendString odd text", [&] { return mitsubishiFX5UPlc_sendString(h, "010"); }, PLC_INVALID_ARGUMENT},
        {"sendString no digits", [&] { return mitsubishiFX5UPlc_sendString(h, " \t "); }, PLC_INVALID_ARGUMENT},
        {"sendString bad digit", [&] { return mitsubishiFX5UPlc_sendString(h, "01G5"); }, PLC_INVALID_ARGUMENT},
        {"sendBytes null", [&] { return mitsubishiFX5UPlc_sendBytes(unknown, nullptr, 12); }, PLC_INVALID_ARGUMENT},
        {"sendBytes length 0", [&] { return mitsubishiFX5UPlc_sendBytes(unknown, bytes, 0); }, PLC_INVALID_ARGUMENT},
        {"sendBytes length -1", [&] { return mitsubishiFX5UPlc_sendBytes(unknown, bytes, -1); }, PLC_INVALID_ARGUMENT},
        {"sendBytes unknown handle", [&] { return mitsubishiFX5UPlc_sendBytes(unknown, bytes, 12); },
         PLC_INVALID_HANDLE},
        {"close unknown handle", [&] { return mitsubishiFX5UPlc_close(unknown); }, PLC_INVALID_HANDLE},
    };
    // One capture spans all cases, so a single trace line from any refused call makes the test
    // fail.
    TraceCapture trace;
    for (auto& c : cases) EXPECT_EQ(c.call(), c.expected) << c.what;
    trace.finish();
    EXPECT_EQ(value, 77);
    EXPECT_TRUE(trace.fileLines().empty());
    EXPECT_TRUE(trace.stdoutLines().empty());
    // Nothing went out, and no identifier was used.
    ASSERT_EQ(mitsubishiFX5UPlc_setM(h, 1, 1), PLC_OK);
    // Identifier 0 on the first request that arrives shows that none of the refused calls took one
    // from the counter.
    auto requests = requestsAfter(1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(hexOf(requests[0]), hexOf(request(0, kWriteCoil, 1, 0xFF00)));
}

TEST_F(Fx5u, MalformedRawFramesAreRefusedUnsentAndUntraced) {
    Bytes good = request(0, kWriteCoil, 2, 0xFF00);
    // Seven bytes end with the unit byte, so there is no function code. The length field is set to
    // 1, which agrees with 7 - 6, so that the refusal can only be due to the missing function
    // code.
    Bytes sevenBytes(good.begin(), good.begin() + 7);
    sevenBytes[5] = 0x01;  // a consistent length field does not save it
    // A twelve-byte frame needs a length field of exactly 6. The next three frames miss it by one
    // below, by one above, and through the high byte, where 0x0106 would announce 262 bytes.
    Bytes fieldTooSmall = good;
    fieldTooSmall[5] = 0x05;
    Bytes fieldTooLarge = good;
    fieldTooLarge[5] = 0x07;
    Bytes highByte = good;
    highByte[4] = 0x01;
    TraceCapture trace;
    for (const Bytes* frame : {&sevenBytes, &fieldTooSmall, &fieldTooLarge, &highByte}) {
        EXPECT_EQ(mitsubishiFX5UPlc_sendBytes(handle_, frame->data(), static_cast<int32_t>(frame->size())),
                  PLC_INVALID_ARGUMENT)
            << hexOf(*frame);
    }
    // This text spells the same seven bytes as the first malformed frame, so the hex path is held
    // to the same rule as the byte path.
    EXPECT_EQ(mitsubishiFX5UPlc_sendString(handle_, "00000000000101"), PLC_INVALID_ARGUMENT);
    trace.finish();
    EXPECT_TRUE(trace.fileLines().empty());
    EXPECT_TRUE(trace.stdoutLines().empty());
    // A refused frame must not use up an identifier even though it carries the current one. The
    // good frame sent next still has identifier 0 and is what moves the counter to 1.
    EXPECT_EQ(counterOfLink(), 0);
    ASSERT_EQ(mitsubishiFX5UPlc_sendBytes(handle_, good.data(), static_cast<int32_t>(good.size())), PLC_OK);
    auto requests = requestsAfter(1);
    EXPECT_EQ(sim_->receivedBytes(), good);  // the first bytes on the wire are the good frame
    EXPECT_EQ(counterOfLink(), 1);
}

// ---- open and close ----

TEST_F(Fx5u, SecondOpenOfTheSameTextGivesTheFirstHandleWithoutConnecting) {
    PlcHandle second = -1;
    EXPECT_EQ(mitsubishiFX5UPlc_open(&second, sim_->address().c_str()), PLC_ALREADY_OPEN);
    EXPECT_EQ(second, handle_);
    // An exchange on the link proves the first connection was accepted and served.
    ASSERT_EQ(mitsubishiFX5UPlc_setM(handle_, 1, 1), PLC_OK);
    // A second connection would show up at the simulator with some delay. Without the pause the
    // count could be read too early and be 1 for the wrong reason.
    peer::sleepMs(100);
    EXPECT_EQ(sim_->connectionCount(), 1u);
    EXPECT_EQ(fx5uRegistry.links->count, 1u);
}

// Serial texts and malformed addresses are refused as on every TCP family
// (tcp_family_test); these are the FX5U's own.
TEST_F(Fx5u, OpenRefusesAnOverlongTextAndAHostName) {
    // 4242 marks the out handle: a refused open has to leave it as it was.
    PlcHandle h = 4242;
    struct Case {
        const char* address;
        PlcResult expected;
    } cases[] = {
        {"127.000.000.001:00000000000000000000502", PLC_INVALID_ARGUMENT},  // 39 characters
        {"localhost:502", PLC_FAILED},
    };
    for (auto& c : cases) EXPECT_EQ(mitsubishiFX5UPlc_open(&h, c.address), c.expected) << c.address;
    EXPECT_EQ(h, 4242);
    peer::sleepMs(100);
    // The one connection and the one listed link are those the test started with, so neither
    // refused text connected or left a record behind.
    EXPECT_EQ(sim_->connectionCount(), 1u);
    EXPECT_EQ(fx5uRegistry.links->count, 1u);
}

TEST_F(Fx5u, RefusedConnectionFails) {
    // The port is noted while the simulator still runs. Closing the link before the stop empties
    // the registry, so the count of 0 at the end shows that the refused open added nothing.
    uint16_t port = sim_->port();
    closeLink();
    sim_->stop();
    PlcHandle h = 4242;
    std::string address = "127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(mitsubishiFX5UPlc_open(&h, address.c_str()), PLC_FAILED);
    EXPECT_EQ(h, 4242);
    EXPECT_EQ(fx5uRegistry.links->count, 0u);
}

TEST_F(Fx5u, FailedCloseAfterWakingAnExchangeLeavesTheHandleDisconnected) {
    // A silent simulator takes the request and never answers, which keeps the exchange waiting
    // until the close wakes it.
    sim_->faults().silent = true;
    // The other thread writes the result. It starts as PLC_OK so that the expected
    // PLC_DISCONNECTED can only come from the exchange itself.
    std::atomic<PlcResult> result{PLC_OK};
    std::thread exchange([&] { result = mitsubishiFX5UPlc_setM(handle_, 4, 1); });
    // The close may only start once the request has arrived; earlier, the exchange might not have
    // begun and there would be nothing to wake.
    ASSERT_TRUE(sim_->waitForRequests(1, 2000));
    {
        PlatformOverride override;
        override.ops().socketClose = failingSocketClose;
        EXPECT_EQ(mitsubishiFX5UPlc_close(handle_), PLC_SYSTEM_ERROR);
        // The join stays inside the block, so the exchange has ended before the replaced platform
        // call goes out of scope.
        exchange.join();
    }
    EXPECT_EQ(result.load(), PLC_DISCONNECTED);
    // The wake-up shut the connection down: the handle is listed, its link is gone.
    sim_->faults().silent = false;
    // PLC_DISCONNECTED and not PLC_INVALID_HANDLE: the failed close kept the handle listed, so a
    // later close, now with the real socketClose, can still remove it.
    EXPECT_EQ(mitsubishiFX5UPlc_setM(handle_, 4, 1), PLC_DISCONNECTED);
    closeLink();
}

TEST_F(Fx5u, AllocationFailureAtOpenClosesTheSocket) {
    closeLink();
    bool opened = false;
    // Each round makes a later allocation fail: the first, then the second, and so on. The loop
    // ends when open succeeds because it needs fewer allocations than failAt, so every allocation
    // of the path has failed once by then. If five rounds are not enough, the ASSERT_TRUE after
    // the loop reports it.
    for (int failAt = 1; failAt <= 5 && !opened; ++failAt) {
        PlcResult result;
        int socketCloses = 0;
        {
            PlatformOverride override;
            HeapFaults::install(override);
            SocketCloseCounter counter;
            HeapFaults::failAllocationAt = failAt;
            result = mitsubishiFX5UPlc_open(&handle_, sim_->address().c_str());
            // The fault is switched off as soon as open returns, so that it cannot hit a later
            // allocation. The count is copied out because the counter ends with the block.
            HeapFaults::reset();
            socketCloses = counter.closes();
        }
        if (result == PLC_OK) {
            opened = true;
            // closeLink closed the link at the start; handle_ is open again from here on, and the
            // fixture's flag has to say so.
            open_ = true;
            EXPECT_EQ(socketCloses, 0);
            break;
        }
        EXPECT_EQ(result, PLC_SYSTEM_ERROR) << "allocation " << failAt;
        // Exactly one close is asked for: none would leave the socket open, and two would close a
        // descriptor that is no longer the link's.
        EXPECT_EQ(socketCloses, 1) << "allocation " << failAt;
        EXPECT_EQ(fx5uRegistry.links->count, 0u);
    }
    ASSERT_TRUE(opened);
    ASSERT_EQ(mitsubishiFX5UPlc_setM(handle_, 1, 1), PLC_OK);
}

// ---- answers ----

TEST_F(Fx5u, GetMDecodesCoilIAsCharacterI) {
    const int on[] = {0, 3, 8, 15, 16, 77, 100, 158, 159};
    for (int bit : on) sim_->memory().setBit(bit, true);
    sim_->memory().setBit(160, true);  // beyond the text
    // The eight extra bytes and the fill of x make a write behind the terminator visible.
    char text[kFx5uMTextSize + 8];
    memset(text, 'x', sizeof text);
    ASSERT_EQ(mitsubishiFX5UPlc_getM(handle_, text), PLC_OK);
    std::string expected(160, '0');
    for (int bit : on) expected[bit] = '1';
    EXPECT_EQ(strlen(text), 160u);
    EXPECT_EQ(std::string(text), expected);
    EXPECT_EQ(text[161], 'x');  // 161 bytes written, no more
}

TEST_F(Fx5u, GetMAfterAFailureLeavesAnEmptyText) {
    fx5u_->faults().exceptionCode = 4;
    char text[kFx5uMTextSize];
    // The fill makes sure that the zero in text[0] was written by the failed call and was not
    // there before.
    memset(text, 'x', sizeof text);
    EXPECT_EQ(mitsubishiFX5UPlc_getM(handle_, text), PLC_FAILED);
    EXPECT_EQ(text[0], 0);
}

TEST_F(Fx5u, GetDReadsTheRegisterAndLeavesItsOutAloneOnFailure) {
    // 0xFEDC has its top bit set. It must come back as 65244 and not sign-extended as -292.
    sim_->memory().setReg(1234, 0xFEDC);
    int32_t value = -1;
    ASSERT_EQ(mitsubishiFX5UPlc_getD(handle_, 1234, &value), PLC_OK);
    EXPECT_EQ(value, 0xFEDC);
    fx5u_->faults().wrongTransaction = true;
    // The out is marked anew, since it still holds the 65244 of the successful read, which would
    // hide a write of the same value.
    value = -7;
    EXPECT_EQ(mitsubishiFX5UPlc_getD(handle_, 1234, &value), PLC_BAD_RESPONSE);
    EXPECT_EQ(value, -7);
}

TEST_F(Fx5u, GetDDecodesByByteCount) {
    struct Case {
        Bytes pdu;
        int32_t expected;
    } cases[] = {
        {{0x03, 0x01, 0x7F}, 127},
        {{0x03, 0x02, 0x01, 0x02}, 258},
        {{0x03, 0x02, 0xFF, 0xFE}, 65534},
        {{0x03, 0x04, 0x01, 0x02, 0x03, 0x04}, 65535},
        {{0x03, 0x00}, 65535},
    };
    // Each PDU is a function code, a byte count and data. A count of 1 gives the single byte, 0x7F
    // = 127; a count of 2 gives high byte first, 0x0102 = 258. The counts 4 and 0 give 65535 with
    // PLC_OK, so a caller cannot tell them from a register that holds 65535.
    for (auto& c : cases) {
        serve(std::make_unique<CannedFx5u>(c.pdu));
        int32_t value = -1;
        EXPECT_EQ(mitsubishiFX5UPlc_getD(handle_, 5, &value), PLC_OK) << hexOf(c.pdu);
        EXPECT_EQ(value, c.expected) << hexOf(c.pdu);
    }
}

TEST_F(Fx5u, GetMReadsUnsentCoilBytesAsZero) {
    // Only two data bytes come, whatever the byte count says.
    serve(std::make_unique<CannedFx5u>(Bytes{0x01, 0x14, 0x81, 0x01}));
    // The byte count 0x14 promises 20 bytes but two follow. 0x81 sets characters 0 and 7, 0x01
    // sets character 8, and the rest must read as 0, not as remains of an earlier answer.
    char text[kFx5uMTextSize];
    ASSERT_EQ(mitsubishiFX5UPlc_getM(handle_, text), PLC_OK);
    std::string expected(160, '0');
    expected[0] = expected[7] = expected[8] = '1';
    EXPECT_EQ(std::string(text), expected);
}

TEST_F(Fx5u, ExceptionAnswerFailsWithOneTracePair) {
    fx5u_->faults().exceptionCode = 2;
    TraceCapture trace;
    EXPECT_EQ(mitsubishiFX5UPlc_setM(handle_, 10, 1), PLC_FAILED);
    trace.finish();
    // The answer's length 0003 covers unit 01, function 85 (05 with the top bit set) and exception
    // code 02.
    EXPECT_TRUE(tracedOnce(trace, "0000000000060105000AFF00", "000000000003018502", PLC_FAILED));
    EXPECT_EQ(trace.stdoutLines().size(), 2u);
    EXPECT_EQ(counterOfLink(), 1);  // the failed exchange used its identifier
}

TEST_F(Fx5u, OnlyTheExceptionFormOfTheFunctionCodeFails) {
    struct Case {
        Bytes pdu;
        PlcResult expected;
    } cases[] = {
        {{0x85, 0x01}, PLC_FAILED},
        {{0x86, 0x01}, PLC_OK},  // another function's exception form is not tested
        {{0x07}, PLC_OK},        // neither is a function code other than the exception form
        {{}, PLC_BAD_RESPONSE},  // but a frame with no function code is no answer
    };
    for (auto& c : cases) {
        serve(std::make_unique<CannedFx5u>(c.pdu));
        EXPECT_EQ(mitsubishiFX5UPlc_setM(handle_, 10, 1), c.expected) << hexOf(c.pdu);
    }
    // A raw request with a function code of 0x80 or more never matches.
    serve(std::make_unique<CannedFx5u>(Bytes{0x00}));
    // The served function code 0x00 is what 0x80 + 0x80 leaves in one byte. A comparison cut down
    // to eight bits would take it for the exception form and give PLC_FAILED.
    Bytes frame = request(0, 0x80, 0, 0);
    EXPECT_EQ(mitsubishiFX5UPlc_sendBytes(handle_, frame.data(), 12), PLC_OK);
}

TEST_F(Fx5u, WrongTransactionIdentifierIsABadResponseWithOneTracePair) {
    fx5u_->faults().wrongTransaction = true;
    TraceCapture trace;
    EXPECT_EQ(mitsubishiFX5UPlc_setD(handle_, 2, 0x0304), PLC_BAD_RESPONSE);
    trace.finish();
    // The answer echoes the request in everything but the identifier, 0001 instead of 0000, so the
    // identifier alone causes the refusal.
    EXPECT_TRUE(tracedOnce(trace, "000000000006010600020304", "000100000006010600020304", PLC_BAD_RESPONSE));
    EXPECT_EQ(trace.stdoutLines().size(), 2u);
}

TEST_F(Fx5u, LengthFieldsOfModbusFramesAreAcceptedOthersRefusedAndTheLinkRecovers) {
    struct Case {
        int length;
        PlcResult expected;
    } cases[] = {
        {1, PLC_BAD_RESPONSE},  // the unit byte alone: no function code to judge
        {2, PLC_OK},
        {252, PLC_OK},
        {253, PLC_OK},
        {254, PLC_OK},  // 7 + 253 bytes: the largest Modbus TCP frame
        {255, PLC_BAD_RESPONSE},
        {300, PLC_BAD_RESPONSE},
        {4000, PLC_BAD_RESPONSE},
        {65535, PLC_BAD_RESPONSE},
    };
    // The accepted range is 2 to 254, and the cases stand on both sides of each end. Every refusal
    // is followed by a normal read on the same link, to show that the rest of a refused answer is
    // not taken for the next one.
    for (auto& c : cases) {
        fx5u_->faults().oversizedLength = c.length;
        TraceCapture trace;
        EXPECT_EQ(mitsubishiFX5UPlc_setM(handle_, 10, 1), c.expected) << c.length;
        trace.finish();
        auto pairs = trace.pairs();
        if (c.expected == PLC_OK) {
            EXPECT_TRUE(pairs.empty()) << c.length;
        } else {
            ASSERT_EQ(pairs.size(), 1u) << c.length;
            // Only the header was taken in.
            EXPECT_EQ(pairs[0].answer.size(), 14u) << c.length;
            // Characters 8 to 11 of the hex text are bytes 4 and 5 of the header, the length
            // field; a length of 300 appears there as 012C.
            EXPECT_EQ(pairs[0].answer.substr(8, 4),
                      hexOf({static_cast<uint8_t>(c.length >> 8), static_cast<uint8_t>(c.length & 0xFF)}));
            EXPECT_EQ(pairs[0].result, PLC_BAD_RESPONSE);
        }
        // Whatever of the long answer was still on its way has arrived; the next drain takes it.
        fx5u_->faults().oversizedLength = 0;
        peer::sleepMs(100);
        // The register gets a different value in each round, so an answer left over from an
        // earlier round cannot pass for the right one.
        sim_->memory().setReg(9, static_cast<uint16_t>(c.length));
        int32_t value = -1;
        EXPECT_EQ(mitsubishiFX5UPlc_getD(handle_, 9, &value), PLC_OK) << c.length;
        EXPECT_EQ(value, c.length);
    }
}

TEST_F(Fx5u, LargestRealAnswersAreAccepted) {
    // 2000 coils and 125 registers: length fields 253, the largest a read answers with.
    sim_->memory().setBit(1999, true);
    // 0x07D0 is 2000 coils, packed into 250 bytes; 0x007D is 125 registers of two bytes, again
    // 250. Function code, byte count and unit byte make it 253. The identifiers 0000 and 0001
    // match the counter in turn, which is why it ends at 3 after the setM.
    EXPECT_EQ(mitsubishiFX5UPlc_sendString(handle_, "0000 0000 0006 01 01 0000 07D0"), PLC_OK);
    EXPECT_EQ(mitsubishiFX5UPlc_sendString(handle_, "0001 0000 0006 01 03 0000 007D"), PLC_OK);
    EXPECT_EQ(mitsubishiFX5UPlc_setM(handle_, 1, 1), PLC_OK);
    EXPECT_EQ(counterOfLink(), 3);
}

TEST_F(Fx5u, LengthFieldZeroIsRefusedWithOneTracePair) {
    serve(std::make_unique<CannedFx5u>(Bytes{}, 0));
    TraceCapture trace;
    EXPECT_EQ(mitsubishiFX5UPlc_setM(handle_, 10, 1), PLC_BAD_RESPONSE);
    trace.finish();
    auto pairs = trace.pairs();
    ASSERT_EQ(pairs.size(), 1u);
    // Seven bytes are traced: identifier, protocol and length all zero, then the unit byte 01. A
    // length of 0 does not even cover that unit byte.
    EXPECT_EQ(pairs[0].answer, "00000000000001");
    EXPECT_EQ(pairs[0].result, PLC_BAD_RESPONSE);
}

TEST_F(Fx5u, SplitAnswerIsAssembled) {
    // Five pieces with 30 ms between them spread an answer over about 120 ms, so one receive
    // cannot be relied on to return all of it.
    sim_->faults().splitPieces = 5;
    sim_->faults().splitGapMs = 30;
    sim_->memory().setBit(150, true);
    sim_->memory().setReg(40, 4242);
    char text[kFx5uMTextSize];
    int32_t value = -1;
    TraceCapture trace;
    ASSERT_EQ(mitsubishiFX5UPlc_getM(handle_, text), PLC_OK);
    ASSERT_EQ(mitsubishiFX5UPlc_getD(handle_, 40, &value), PLC_OK);
    ASSERT_EQ(mitsubishiFX5UPlc_setM(handle_, 1, 1), PLC_OK);
    trace.finish();
    EXPECT_EQ(text[150], '1');
    EXPECT_EQ(strlen(text), 160u);
    EXPECT_EQ(value, 4242);
    EXPECT_TRUE(trace.fileLines().empty());
}

// The replacement send gets nothing but the arguments of the real call, so the test hands it the
// error to report through this variable.
std::atomic<int> sendError{0};
int failingSend(PlatformSocket, const void*, int) {
    // The error is set before the -1 is returned, because the result of the exchange is chosen by
    // that last error.
    platformOps().setSocketLastError(sendError.load());
    return -1;
}

TEST_F(Fx5u, FailedSendIsMappedAndTracedWithAnEmptyAnswer) {
    struct Case {
        int error;
        PlcResult expected;
    } cases[] = {
        {PLATFORM_WSAETIMEDOUT, PLC_TIMEOUT},
        {PLATFORM_WSAECONNRESET, PLC_DISCONNECTED},
        {PLATFORM_WSAENOBUFS, PLC_SYSTEM_ERROR},
    };
    // This follows the link's counter from outside: the three failed sends use 0, 1 and 2, and the
    // successful setM after the loop goes out with 3.
    uint16_t identifier = 0;
    for (auto& c : cases) {
        sendError = c.error;
        TraceCapture trace;
        {
            PlatformOverride override;
            override.ops().socketSend = failingSend;
            EXPECT_EQ(mitsubishiFX5UPlc_setM(handle_, 10, 1), c.expected) << c.error;
        }
        trace.finish();
        auto pairs = trace.pairs();
        ASSERT_EQ(pairs.size(), 1u) << c.error;
        EXPECT_EQ(pairs[0].request, hexOf(request(identifier, kWriteCoil, 10, 0xFF00)));
        EXPECT_EQ(pairs[0].answer, "");
        EXPECT_EQ(pairs[0].result, c.expected);
        // The identifier was used before the send.
        EXPECT_EQ(counterOfLink(), ++identifier);
    }
    // No failed send reached the simulator. The setM that follows works on the same handle, so a
    // failed send, even one reported as a connection reset, does not by itself end the link.
    EXPECT_EQ(sim_->requestCount(), 0u);
    ASSERT_EQ(mitsubishiFX5UPlc_setM(handle_, 10, 1), PLC_OK);
    EXPECT_EQ(hexOf(requestsAfter(1)[0]), hexOf(request(identifier, kWriteCoil, 10, 0xFF00)));
}

TEST_F(Fx5u, ExchangesOfOneLinkRunOneAtATime) {
    const int kThreads = 4;
    const int kRounds = 25;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // Each thread has its own register, 100 + t, and reads back the value it has just
                // written. If two exchanges on the link overlapped, an answer could reach the
                // wrong thread and show up as a failure or a wrong value.
                int32_t value = -1;
                if (mitsubishiFX5UPlc_setD(handle_, 100 + t, i) != PLC_OK) ++failures;
                if (mitsubishiFX5UPlc_getD(handle_, 100 + t, &value) != PLC_OK || value != i) ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    // Each round is one write and one read, so 2 * 4 * 25 = 200 requests must have arrived, none
    // lost and none sent twice.
    EXPECT_EQ(sim_->requestCount(), static_cast<size_t>(2 * kThreads * kRounds));
}

// ---- decoding helpers, on whole answer buffers ----

TEST(Fx5uDecoding, MTextTakesTwentyBytesLeastSignificantBitFirst) {
    // In a whole answer the data starts at index 9, after seven header bytes, the function code
    // and the byte count. The 160 bits fill indexes 9 to 28, so M158 and M159 are the two top bits
    // of index 28, 0xC0.
    uint8_t answer[kFx5uAnswerSize] = {};
    answer[8] = 0;      // the byte count is not consulted
    answer[9] = 0x01;   // M0
    answer[10] = 0x80;  // M15
    answer[28] = 0xC0;  // M158, M159
    answer[29] = 0xFF;  // beyond the text
    char text[kFx5uMTextSize + 1];
    // The buffer is one byte longer than the text needs; that last x must survive the decoding.
    memset(text, 'x', sizeof text);
    decodeMText(answer, text);
    std::string expected(160, '0');
    expected[0] = expected[15] = expected[158] = expected[159] = '1';
    EXPECT_EQ(std::string(text), expected);
    EXPECT_EQ(text[kFx5uMTextSize], 'x');
}

}  // namespace
}  // namespace fx5u_test
