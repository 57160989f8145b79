// The Siemens family through its exports against the in-process simulator:
// wire bytes, the order of the checks, open and close, answer handling and
// the frame trace.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "siemens_support.h"
#include "tests/support/library_records.h"

namespace siemens_test {
namespace {

using Siemens = SiemensFixture;

// Sixteen status digits and the terminator.
const size_t kStatusTextBuffer = 17;

// ---- wire bytes ----

TEST_F(Siemens, EachOperationSendsItsBytesExactly) {
    char text[kStatusTextBuffer];
    const uint8_t raw[] = {0x07, 0x00, 0xFF, 0x10};
    const uint8_t statusAsRaw[] = {0x01, 0x03};
    struct Case {
        const char* what;
        std::function<PlcResult()> call;
        // The calls run later, in the loop, so the lambdas hold handle_, text and the raw arrays
        // by reference. The order of the rows matters: the raw status request 01 03 leaves two
        // answer bytes that nobody waited for, and the setM 1 after it passes only if those
        // leftovers are not taken for its own answer.
        Bytes expected;
    } cases[] = {
        {"setM 255", [&] { return siemensPlc_setM(handle_, 255); }, {0x02, 0xFF}},
        {"setM 0", [&] { return siemensPlc_setM(handle_, 0); }, {0x02, 0x00}},
        {"getM", [&] { return siemensPlc_getM(handle_, text); }, {0x01, 0x03}},
        {"sendString with a space", [&] { return siemensPlc_sendString(handle_, "02 0A"); }, {0x02, 0x0A}},
        {"sendString, any white space and case",
         [&] { return siemensPlc_sendString(handle_, " 07\tfF 1\r\n0"); },
         {0x07, 0xFF, 0x10}},
        {"sendBytes", [&] { return siemensPlc_sendBytes(handle_, raw, 4); }, {0x07, 0x00, 0xFF, 0x10}},
        // Answered with three bytes; the first one matching is enough.
        {"sendBytes of a status request", [&] { return siemensPlc_sendBytes(handle_, statusAsRaw, 2); }, {0x01, 0x03}},
        {"setM after the longer answer", [&] { return siemensPlc_setM(handle_, 1); }, {0x02, 0x01}},
    };
    for (auto& c : cases) {
        // Clearing before each call makes bytesAfter count from this case's first byte; otherwise
        // the bytes of the earlier rows would be compared too.
        sim_->clearRecords();
        EXPECT_EQ(c.call(), PLC_OK) << c.what;
        EXPECT_EQ(hexOf(bytesAfter(c.expected.size())), hexOf(c.expected)) << c.what;
    }
    // The bits prove that the requests were carried out and not merely received: 02 FF sets bit
    // 255, 02 00 bit 0 and 02 01 bit 1.
    EXPECT_TRUE(sim_->memory().bit(255));
    EXPECT_TRUE(sim_->memory().bit(0));
    EXPECT_TRUE(sim_->memory().bit(10));  // the simulator takes 02 0A as a set-M request
    EXPECT_TRUE(sim_->memory().bit(1));
}

// ---- the order of the checks ----

TEST_F(Siemens, ChecksRunInTheirOrderAndSendNothing) {
    PlcHandle h = handle_;
    PlcHandle unknown = unknownHandle();
    char text[kStatusTextBuffer];
    uint8_t bytes[2] = {0x02, 0x01};
    // Rows that break two rules at once pin the order of the checks. setM(unknown, 300) must give
    // PLC_INVALID_HANDLE, so the lookup comes before the range; getM(unknown, nullptr) must give
    // PLC_INVALID_ARGUMENT, so the buffer is tested before the lookup. Swapping two checks in the
    // library fails such a row.
    struct Case {
        const char* what;
        std::function<PlcResult()> call;
        PlcResult expected;
    } cases[] = {
        {"setM bit 256", [&] { return siemensPlc_setM(h, 256); }, PLC_OUT_OF_RANGE},
        {"setM bit -1", [&] { return siemensPlc_setM(h, -1); }, PLC_OUT_OF_RANGE},
        {"setM bit INT32_MIN", [&] { return siemensPlc_setM(h, INT32_MIN); }, PLC_OUT_OF_RANGE},
        {"setM looks up before the range", [&] { return siemensPlc_setM(unknown, 300); }, PLC_INVALID_HANDLE},
        {"getM tests its buffer first", [&] { return siemensPlc_getM(unknown, nullptr); }, PLC_INVALID_ARGUMENT},
        {"getM null buffer", [&] { return siemensPlc_getM(h, nullptr); }, PLC_INVALID_ARGUMENT},
        {"getM unknown handle", [&] { return siemensPlc_getM(unknown, text); }, PLC_INVALID_HANDLE},
        {"sendString tests its text first", [&] { return siemensPlc_sendString(unknown, nullptr); },
         PLC_INVALID_ARGUMENT},
        {"sendString looks up before parsing", [&] { return siemensPlc_sendString(unknown, "zz"); },
         PLC_INVALID_HANDLE},
        {"sendString null text", [&] { return siemensPlc_sendString(h, nullptr); }, PLC_INVALID_ARGUMENT},
        {"sendString odd count", [&] { return siemensPlc_sendString(h, "02 0"); }, PLC_INVALID_ARGUMENT},
        {"sendString blank", [&] { return siemensPlc_sendString(h, " \t\r\n "); }, PLC_INVALID_ARGUMENT},
        {"sendString empty", [&] { return siemensPlc_sendString(h, ""); }, PLC_INVALID_ARGUMENT},
        {"sendString not hexadecimal", [&] { return siemensPlc_sendString(h, "02 0G"); }, PLC_INVALID_ARGUMENT},
        {"sendString sign", [&] { return siemensPlc_sendString(h, "-1"); }, PLC_INVALID_ARGUMENT},
        {"sendBytes null", [&] { return siemensPlc_sendBytes(h, nullptr, 2); }, PLC_INVALID_ARGUMENT},
        {"sendBytes count 0", [&] { return siemensPlc_sendBytes(h, bytes, 0); }, PLC_INVALID_ARGUMENT},
        {"sendBytes count -1", [&] { return siemensPlc_sendBytes(h, bytes, -1); }, PLC_INVALID_ARGUMENT},
        {"sendBytes tests its count first", [&] { return siemensPlc_sendBytes(unknown, bytes, 0); },
         PLC_INVALID_ARGUMENT},
        {"sendBytes unknown handle", [&] { return siemensPlc_sendBytes(unknown, bytes, 2); }, PLC_INVALID_HANDLE},
        {"close unknown handle", [&] { return siemensPlc_close(unknown); }, PLC_INVALID_HANDLE},
    };
    // One capture spans the whole table, so a single refused call that leaves a trace line fails
    // the test.
    TraceCapture trace;
    for (auto& c : cases) EXPECT_EQ(c.call(), c.expected) << c.what;
    trace.finish();
    EXPECT_TRUE(trace.fileLines().empty());
    EXPECT_TRUE(trace.stdoutLines().empty());
    // The stream is ordered: had anything gone out, it would come first.
    ASSERT_EQ(siemensPlc_setM(h, 1), PLC_OK);
    // The records were not cleared in this test, so bytes that a refused call had sent would stand
    // in front of 02 01.
    EXPECT_EQ(hexOf(bytesAfter(2)), "0201");
}

// Covers a failure before anything is sent (unknown handle) and one after the request has gone out
// (the peer closes instead of answering). In both, the caller must find an empty text and not old
// contents.
TEST_F(Siemens, GetMLeavesTheBufferEmptyOnFailure) {
    char text[kStatusTextBuffer + 8];
    memset(text, 'x', sizeof text);
    EXPECT_EQ(siemensPlc_getM(unknownHandle(), text), PLC_INVALID_HANDLE);
    EXPECT_EQ(text[0], 0);
    EXPECT_EQ(text[1], 'x');  // only the terminator is written
    plc_->setStatus(0xFFFF);
    // The connection is lost from here on, so this case has to be the last one of the test.
    sim_->faults().closeOnRequest = true;
    memset(text, 'x', sizeof text);
    EXPECT_EQ(siemensPlc_getM(handle_, text), PLC_DISCONNECTED);
    EXPECT_EQ(text[0], 0);
}

TEST_F(Siemens, HexTextCopiesAreReleasedAndTheirAllocationFailureSendsNothing) {
    // Each pass makes another allocation of sendString fail, first number 1, then number 2. Both
    // must end the call with PLC_SYSTEM_ERROR before the send.
    for (int failAt = 1; failAt <= 2; ++failAt) {
        // The override lives for one pass, so the setM after the loop runs with the normal
        // allocator.
        PlatformOverride override;
        HeapFaults::install(override);
        HeapFaults::failAllocationAt = failAt;
        EXPECT_EQ(siemensPlc_sendString(handle_, "02 0A"), PLC_SYSTEM_ERROR) << "allocation " << failAt;
        HeapFaults::reset();
    }
    ASSERT_EQ(siemensPlc_setM(handle_, 3), PLC_OK);
    // Had a failed call sent its frame, 02 0A would come before 02 03.
    EXPECT_EQ(hexOf(bytesAfter(2)), "0203");
}

// ---- open ----

// Serial texts and malformed addresses are refused as on every TCP family
// (tcp_family_test); this is Siemens' own limit.
TEST_F(Siemens, AnAddressOfThirtyTwoCharactersIsRefusedWithoutAConnectionAttempt) {
    std::string port = std::to_string(sim_->port());
    // The prefix has 10 characters and the padded port 22. With a port of five digits that is 17
    // zeros and 5 digits, 32 in all. Leading zeros keep the port number the same, so the length is
    // the one reason to refuse.
    std::string exactly32 = "127.0.0.1:" + std::string(22 - port.size(), '0') + port;
    ASSERT_EQ(exactly32.size(), 32u);
    // An arbitrary value that shows whether a failed open writes to the caller's handle.
    PlcHandle h = 4242;
    // Created after the fixture has opened its own link, so that connection is not counted.
    ConnectCounter connects;
    // It would reach the simulator if it fitted.
    EXPECT_EQ(siemensPlc_open(&h, exactly32.c_str()), PLC_INVALID_ARGUMENT);
    EXPECT_EQ(connects.attempts(), 0);
    EXPECT_EQ(h, 4242);
    // The one record left is the fixture's own link.
    EXPECT_EQ(siemensRegistry.links->count, 1u);
}

TEST_F(Siemens, AddressOfThirtyOneCharactersOpens) {
    std::string port = std::to_string(sim_->port());
    // 10 characters and 21 for the padded port, one less than the text that is refused.
    std::string exactly31 = "127.0.0.1:" + std::string(21 - port.size(), '0') + port;
    ASSERT_EQ(exactly31.size(), 31u);
    PlcHandle second = -1;
    ASSERT_EQ(siemensPlc_open(&second, exactly31.c_str()), PLC_OK);
    // The fixture has this PLC open already, but under a text without the padding. A new handle
    // shows that links are told apart by their address text and not by the host and port it stands
    // for.
    EXPECT_NE(second, handle_);
    PlcHandle again = -1;
    EXPECT_EQ(siemensPlc_open(&again, exactly31.c_str()), PLC_ALREADY_OPEN);
    // PLC_ALREADY_OPEN is not a plain failure: the handle of the existing link is written to the
    // caller's variable.
    EXPECT_EQ(again, second);
    EXPECT_EQ(siemensPlc_close(second), PLC_OK);
}

TEST_F(Siemens, SecondOpenOfTheSameTextGivesTheFirstHandleEvenWhenItsPeerHasGone) {
    // With the simulator stopped a new connection could not succeed, so the handle can come only
    // from the link that is already recorded.
    sim_->stop();
    PlcHandle second = -1;
    {
        ConnectCounter connects;
        EXPECT_EQ(siemensPlc_open(&second, sim_->address().c_str()), PLC_ALREADY_OPEN);
        EXPECT_EQ(connects.attempts(), 0);
        // The family does not reconnect by itself either.
        EXPECT_EQ(siemensPlc_setM(handle_, 1), PLC_DISCONNECTED);
        EXPECT_EQ(connects.attempts(), 0);
    }
    EXPECT_EQ(second, handle_);
    EXPECT_EQ(siemensRegistry.links->count, 1u);
}

TEST_F(Siemens, OpenSendsNothing) {
    // Gives bytes sent by the open time to arrive; a check made at once could pass before they
    // did.
    peer::sleepMs(100);
    EXPECT_EQ(sim_->connectionCount(), 1u);
    EXPECT_TRUE(sim_->receivedBytes().empty());
}

TEST_F(Siemens, RefusedOrUnresolvedHostFails) {
    // The port is kept for the address below, which must name a port where nobody listens any
    // more.
    std::string port = std::to_string(sim_->port());
    // The fixture's link has to go first, or the count of links at the end could not be zero.
    closeLink();
    sim_->stop();
    PlcHandle h = 4242;
    EXPECT_EQ(siemensPlc_open(&h, ("127.0.0.1:" + port).c_str()), PLC_FAILED);
    EXPECT_EQ(siemensPlc_open(&h, "localhost:2000"), PLC_FAILED);  // no name is resolved
    EXPECT_EQ(h, 4242);
    EXPECT_EQ(siemensRegistry.links->count, 0u);
}

// Replaces the platform's socket time-out call. It sets the error code before it returns -1,
// because the caller reads that code for its error line (10055 in the table below).
int failingSetTimeout(PlatformSocket, PlatformSocketTimeout, uint32_t) {
    platformOps().setSocketLastError(PLATFORM_WSAENOBUFS);
    return -1;
}

TEST_F(Siemens, SetUpFailuresCloseTheSocket) {
    // The fixture's link uses the same address text. Left open, it would turn the opens below into
    // PLC_ALREADY_OPEN and no socket would be made.
    closeLink();
    struct Case {
        const char* what;
        bool failTimeout;
        // Which allocation fails, counted from 1; 0 lets them all succeed.
        int failAllocationAt;
        // The exact text expected on stderr. A failed allocation must print nothing.
        const char* errorLine;
    } cases[] = {
        {"socket time-out", true, 0, "ERROR: setsockopt(SO_SNDTIMEO) failed, WSA code: 10055\n"},
        {"link record", false, 1, ""},
    };
    for (auto& c : cases) {
        PlcHandle h = 4242;
        PlcResult result;
        // Copied out of the block, since the counter ends with it.
        int socketCloses = 0;
        ::testing::internal::CaptureStderr();
        {
            PlatformOverride override;
            HeapFaults::install(override);
            if (c.failTimeout) override.ops().socketSetTimeout = failingSetTimeout;
            SocketCloseCounter counter;
            // Armed right before the open and reset right after it, so the test's own code around
            // the call runs without the fault.
            HeapFaults::failAllocationAt = c.failAllocationAt;
            result = siemensPlc_open(&h, sim_->address().c_str());
            HeapFaults::reset();
            socketCloses = counter.closes();
        }
        std::string errors = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, PLC_SYSTEM_ERROR) << c.what;
        // One close means that the socket made by the failed open was neither leaked nor closed
        // twice.
        EXPECT_EQ(socketCloses, 1) << c.what;
        EXPECT_EQ(errors, c.errorLine) << c.what;
        EXPECT_EQ(h, 4242) << c.what;
        EXPECT_EQ(siemensRegistry.links->count, 0u) << c.what;
    }
    // Nothing of the failed opens lingers: the text opens normally.
    ASSERT_EQ(siemensPlc_open(&handle_, sim_->address().c_str()), PLC_OK);
    // The link was reopened by hand, so the fixture's flag must agree with handle_ again.
    open_ = true;
    EXPECT_EQ(siemensPlc_setM(handle_, 2), PLC_OK);
}

// ---- one link, many threads ----

TEST_F(Siemens, ExchangesOfOneLinkRunOneAfterTheOther) {
    // A fixed status tells the reader exactly which text to expect. If the one-byte answer of a
    // setM slipped into a getM, or the other way round, the text or the result would be wrong.
    plc_->setStatus(0x8005);
    const int kRounds = 50;
    std::atomic<int> failures{0};
    auto reader = [&] {
        for (int i = 0; i < kRounds; ++i) {
            char text[kStatusTextBuffer];
            if (siemensPlc_getM(handle_, text) != PLC_OK || std::string(text) != "1010000000000001") ++failures;
        }
    };
    auto writer = [&] {
        for (int i = 0; i < kRounds; ++i) {
            if (siemensPlc_setM(handle_, i) != PLC_OK) ++failures;
        }
    };
    std::thread a(reader);
    std::thread b(writer);
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
    // 50 rounds of two threads give 100 requests: one for each call, none lost or repeated.
    EXPECT_EQ(sim_->requestCount(), 2u * kRounds);
}

// ---- answers ----

TEST_F(Siemens, GetMDecodesStatusBytesLeastSignificantBitFirst) {
    // In the word 0x4002 the low byte 02 comes first and gives 01000000, then 40 gives 00000010.
    // The asymmetric words would expose swapped bytes as well as reversed bits; all zeros and all
    // ones could not.
    struct Case {
        uint16_t word;  // status byte 1 is the low byte
        const char* text;
    } cases[] = {
        {0x8005, "1010000000000001"},  // bytes 05 80
        {0x0000, "0000000000000000"}, {0xFFFF, "1111111111111111"},
        {0x0180, "0000000110000000"}, {0x4002, "0100000000000010"},
    };
    for (auto& c : cases) {
        plc_->setStatus(c.word);
        // Eight spare bytes keep a write past the terminator inside the array, where the last
        // check can see it.
        char text[kStatusTextBuffer + 8];
        memset(text, 'x', sizeof text);
        ASSERT_EQ(siemensPlc_getM(handle_, text), PLC_OK) << c.text;
        EXPECT_EQ(strlen(text), 16u);
        EXPECT_STREQ(text, c.text);
        EXPECT_EQ(text[kStatusTextBuffer], 'x');  // 17 bytes written, no more
    }
}

TEST_F(Siemens, WrongFirstByteFailsWithoutATrace) {
    plc_->setStatus(0xFFFF);
    plc_->faults().wrongFirstByte = true;
    // Raw frames are judged by the same rule as setM and getM: an answer whose first byte does not
    // match gives PLC_FAILED.
    const uint8_t raw[] = {0x30, 0x31};
    char text[kStatusTextBuffer];
    memset(text, 'x', sizeof text);
    TraceCapture trace;
    EXPECT_EQ(siemensPlc_getM(handle_, text), PLC_FAILED);
    EXPECT_EQ(siemensPlc_setM(handle_, 9), PLC_FAILED);
    EXPECT_EQ(siemensPlc_sendBytes(handle_, raw, 2), PLC_FAILED);
    EXPECT_EQ(siemensPlc_sendString(handle_, "4142"), PLC_FAILED);
    trace.finish();
    EXPECT_EQ(text[0], 0);
    EXPECT_TRUE(trace.fileLines().empty());
    EXPECT_TRUE(trace.stdoutLines().empty());
    // The refusal leaves the link as it was.
    plc_->faults().wrongFirstByte = false;
    // The same handle works again without a reopen, so PLC_FAILED did not close the link.
    EXPECT_EQ(siemensPlc_getM(handle_, text), PLC_OK);
    EXPECT_STREQ(text, "1111111111111111");
}

TEST_F(Siemens, StatusAnswerInPiecesIsAssembled) {
    plc_->setStatus(0x8005);
    // Two pieces mean one gap of 200 ms and three mean two, 400 ms in all, well inside the answer
    // deadline. The receive has to go on collecting until all three bytes are there.
    sim_->faults().splitGapMs = 200;
    for (int pieces : {2, 3}) {
        sim_->faults().splitPieces = pieces;
        char text[kStatusTextBuffer];
        TraceCapture trace;
        EXPECT_EQ(siemensPlc_getM(handle_, text), PLC_OK) << pieces;
        trace.finish();
        EXPECT_STREQ(text, "1010000000000001");
        EXPECT_TRUE(trace.fileLines().empty());
    }
}

TEST_F(Siemens, PeerCloseMidAnswerIsTracedWithTheBytesReceived) {
    plc_->setStatus(0x8005);
    // The answer has three bytes, so each piece is one byte and the first one is 01.
    sim_->faults().splitPieces = 3;
    // The stop about 300 ms after the request falls between the first piece and the second, which
    // would follow at 1000 ms. A much shorter gap would let more bytes through and change the
    // trace.
    sim_->faults().splitGapMs = 1000;
    // Runs beside the test because getM blocks until the peer has gone.
    std::thread closer([&] {
        // The first piece goes out at once; the peer goes away during the gap.
        if (sim_->waitForRequests(1, 2000)) peer::sleepMs(300);
        sim_->stop();
    });
    char text[kStatusTextBuffer];
    TraceCapture trace;
    EXPECT_EQ(siemensPlc_getM(handle_, text), PLC_DISCONNECTED);
    trace.finish();
    closer.join();
    EXPECT_EQ(text[0], 0);
    EXPECT_TRUE(tracedOnce(trace, "0103", "01", PLC_DISCONNECTED));
}

struct SendFault {
    int result;  // what the send gives
    int error;   // the socket layer's error afterwards
};
// faultySend is installed as a plain function and can capture nothing, so each case passes its
// values through this variable.
SendFault sendFault;

// Sends nothing at all; it only plays the outcome set in sendFault.
int faultySend(PlatformSocket, const void*, int) {
    platformOps().setSocketLastError(sendFault.error);
    return sendFault.result;
}

TEST_F(Siemens, SendFailuresAreMappedAndTracedWithAnEmptyAnswer) {
    struct Case {
        SendFault fault;
        PlcResult expected;
        // Whether an error line is due on stderr. A short send returned a count and no error, so
        // it is reported by its result and trace alone.
        bool errorLine;
    } cases[] = {
        {{-1, PLATFORM_WSAETIMEDOUT}, PLC_TIMEOUT, true},
        {{-1, PLATFORM_WSAECONNRESET}, PLC_DISCONNECTED, true},
        {{-1, PLATFORM_WSAENETDOWN}, PLC_DISCONNECTED, true},
        {{-1, PLATFORM_WSAENOBUFS}, PLC_SYSTEM_ERROR, true},
        {{1, PLATFORM_WSAECONNABORTED}, PLC_DISCONNECTED, false},  // short: one byte of two
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.fault.error);
        sendFault = c.fault;
        PlcResult result;
        std::string errors;
        TraceCapture trace;
        {
            // The block bounds the replaced send; the setM after the loop needs the real one.
            PlatformOverride override;
            override.ops().socketSend = faultySend;
            ::testing::internal::CaptureStderr();
            result = siemensPlc_setM(handle_, 17);
            errors = ::testing::internal::GetCapturedStderr();
        }
        trace.finish();
        EXPECT_EQ(result, c.expected);
        // Bit 17 is 0x11, hence the request 0211. The answer is empty because the call must not
        // wait for one after a failed send.
        EXPECT_TRUE(tracedOnce(trace, "0211", "", c.expected));
        std::string line = "ERROR: send failed, WSA code: " + std::to_string(c.fault.error) + "\n";
        EXPECT_EQ(errors, c.errorLine ? line : std::string());
    }
    // Even PLC_DISCONNECTED from a failed send leaves the handle usable: the real socket was not
    // touched, so the next exchange succeeds.
    EXPECT_EQ(siemensPlc_setM(handle_, 17), PLC_OK);
    EXPECT_EQ(hexOf(bytesAfter(2)), "0211");
}

}  // namespace
}  // namespace siemens_test
