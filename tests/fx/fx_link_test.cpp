// The mitsubishiPlc_ exports against the simulated FX PLC, on a TCP link and
// on a serial line alike.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "families/fx_programming_port/fx_link.h"
#include "fx_support.h"
#include "tests/support/library_records.h"
#include "tests/support/platform_override.h"

namespace fx_test {
namespace {

// Leftovers of an earlier answer are on their way when a test waits this long.
const int kSettleMs = 150;

// A fixed wait, because nothing signals that bytes nobody asked for have arrived.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs)); }

// serialFrame is the request as the serial line carries it; onLine turns it into the form of the
// line under test, so one table serves both.
struct FrameCase {
    const char* name;
    std::function<PlcResult(PlcHandle)> call;
    const char* serialFrame;
};

// Runs each of its tests once per line, TCP and serial.
class FxFrames : public FxLinkTest {};

TEST_P(FxFrames, EveryRequestIsByteExact) {
    int32_t value = 0;
    char text[kTextSize] = {};
    // Forces carry the address low byte first: M255 gives "FF08", from 0x0800 + 255. Register
    // requests carry it high byte first, as in "10C8" for D100, while their data is again low byte
    // first: 0xAB goes out as "AB00". A nonzero force value such as 5 sends the same command as 1.
    const FrameCase cases[] = {
        {"force M0 on", [](PlcHandle h) { return mitsubishiPlc_setM(h, 0, 1); }, "023730303038033032"},
        {"force M0 off", [](PlcHandle h) { return mitsubishiPlc_setM(h, 0, 0); }, "023830303038033033"},
        {"force M255 with value 5", [](PlcHandle h) { return mitsubishiPlc_setM(h, 255, 5); }, "023746463038033245"},
        {"AB to D0", [](PlcHandle h) { return mitsubishiPlc_setD(h, 0, 0xAB); }, "023131303030303241423030033341"},
        {"65535 to D0", [](PlcHandle h) { return mitsubishiPlc_setD(h, 0, 65535); }, "023131303030303246464646033646"},
        {"0 to D100", [](PlcHandle h) { return mitsubishiPlc_setD(h, 100, 0); }, "023131304338303230303030033332"},
        {"0 to D77FF", [](PlcHandle h) { return mitsubishiPlc_setD(h, 0x77FF, 0); }, "023146464645303230303030033644"},
        {"0 to D-800", [](PlcHandle h) { return mitsubishiPlc_setD(h, -0x800, 0); }, "023130303030303230303030033136"},
        {"read D100", [&](PlcHandle h) { return mitsubishiPlc_getD(h, 100, &value); }, "0230313043383032033731"},
        {"read D-800", [&](PlcHandle h) { return mitsubishiPlc_getD(h, -0x800, &value); }, "0230303030303032033535"},
        {"read M block", [&](PlcHandle h) { return mitsubishiPlc_getM(h, text); }, "0230303130303134033539"},
    };
    for (const FrameCase& c : cases) {
        // Empties the peer's record, so that received() holds this request alone.
        clearPeer();
        EXPECT_EQ(c.call(handle_), PLC_OK) << c.name;
        EXPECT_EQ(hexOf(received()), hexOf(onLine(line(), bytesOf(c.serialFrame)))) << c.name;
    }
}

TEST_P(FxFrames, OpenGreetsWithEnqAlone) {
    // The fixture's link has the same address; while it is open, a second open would return
    // PLC_ALREADY_OPEN and greet nobody.
    closeLink();
    clearPeer();
    PlcHandle handle = -1;
    serial_.prepareOpen();
    ASSERT_EQ(mitsubishiPlc_open(&handle, address().c_str()), PLC_OK);
    // The ENQ is the same on both lines, so it is compared without onLine.
    EXPECT_EQ(hexOf(received()), "05");
    EXPECT_EQ(mitsubishiPlc_close(handle), PLC_OK);
}

TEST_P(FxFrames, WritesAndForcesReachThePlcMemory) {
    ASSERT_EQ(mitsubishiPlc_setM(handle_, 10, 1), PLC_OK);
    // Bit 159 is the last one the M block read returns, and 7 sets it just as 1 would.
    ASSERT_EQ(mitsubishiPlc_setM(handle_, 159, 7), PLC_OK);
    ASSERT_EQ(mitsubishiPlc_setD(handle_, 5, 0x1234), PLC_OK);
    EXPECT_TRUE(sim_->memory().bit(10));
    EXPECT_TRUE(sim_->memory().bit(159));
    // Looks into the simulator's memory directly, so a write and a read that are wrong in the same
    // way cannot hide each other.
    EXPECT_EQ(sim_->memory().reg(5), 0x1234);

    char text[kTextSize];
    ASSERT_EQ(mitsubishiPlc_getM(handle_, text), PLC_OK);
    std::string expected(160, '0');
    // The position in the text is the bit number.
    expected[10] = '1';
    expected[159] = '1';
    EXPECT_EQ(std::string(text), expected);
    int32_t value = 0;
    ASSERT_EQ(mitsubishiPlc_getD(handle_, 5, &value), PLC_OK);
    EXPECT_EQ(value, 0x1234);

    ASSERT_EQ(mitsubishiPlc_setM(handle_, 10, 0), PLC_OK);
    EXPECT_FALSE(sim_->memory().bit(10));
}

// Only failed exchanges are traced; a trace line here would mean that successful ones fill the log
// as well.
TEST_P(FxFrames, AnAcknowledgedExchangeTracesNothing) {
    TraceCapture trace;
    EXPECT_EQ(mitsubishiPlc_setM(handle_, 3, 1), PLC_OK);
    EXPECT_EQ(mitsubishiPlc_sendString(handle_, "05"), PLC_OK);
    EXPECT_EQ(trace.lineCount(), 0u);
}

TEST_P(FxFrames, RangeErrorsSendNothing) {
    int32_t value = 99;
    struct Case {
        const char* name;
        std::function<PlcResult()> call;
    };
    // The cases lie just outside the accepted ranges: bits 0 to 255, values 0 to 65535 and
    // registers -0x800 to 0x77FF. The extreme integers would pass if the address arithmetic
    // wrapped.
    const Case cases[] = {
        {"bit 256", [&] { return mitsubishiPlc_setM(handle_, 256, 1); }},
        {"bit -1", [&] { return mitsubishiPlc_setM(handle_, -1, 1); }},
        {"value 65536", [&] { return mitsubishiPlc_setD(handle_, 0, 65536); }},
        {"value -1", [&] { return mitsubishiPlc_setD(handle_, 0, -1); }},
        {"write D7800", [&] { return mitsubishiPlc_setD(handle_, 0x7800, 1); }},
        {"write D-801", [&] { return mitsubishiPlc_setD(handle_, -0x801, 1); }},
        {"write D2147483647", [&] { return mitsubishiPlc_setD(handle_, INT32_MAX, 1); }},
        {"read D7800", [&] { return mitsubishiPlc_getD(handle_, 0x7800, &value); }},
        {"read D-2147483648", [&] { return mitsubishiPlc_getD(handle_, INT32_MIN, &value); }},
    };
    TraceCapture trace;
    for (const Case& c : cases) {
        clearPeer();
        EXPECT_EQ(c.call(), PLC_OUT_OF_RANGE) << c.name;
        EXPECT_EQ(hexOf(receivedBeforeHandshake()), "") << c.name;
    }
    // Neither of the refused reads may touch the output.
    EXPECT_EQ(value, 99);
    EXPECT_EQ(trace.lineCount(), 0u);
}

TEST_P(FxFrames, SelfCheckRefusesBeforeSending) {
    struct Case {
        const char* frame;
        PlcResult result;
    };
    // The frames of up to three bytes are refused as arguments, the longer ones for their
    // checksum, with the code otherwise used for bad answers. For the first of those the bytes
    // after STX add up to 0x102, so "02" would be right and "03" is refused.
    const Case cases[] = {
        {"06", PLC_INVALID_ARGUMENT},
        {"02", PLC_INVALID_ARGUMENT},
        {"0203", PLC_INVALID_ARGUMENT},
        {"023003", PLC_INVALID_ARGUMENT},
        {"023730303038033033", PLC_BAD_RESPONSE},  // force M0 on with the checksum of "off"
        {"02373030303803", PLC_BAD_RESPONSE},      // checksum characters missing: "38" and "03" are no sum
        {"0237303030380330", PLC_BAD_RESPONSE},
    };
    TraceCapture trace;
    for (const Case& c : cases) {
        clearPeer();
        Bytes frame = bytesOf(c.frame);
        EXPECT_EQ(mitsubishiPlc_sendBytes(handle_, frame.data(), static_cast<int32_t>(frame.size())), c.result)
            << c.frame;
        EXPECT_EQ(hexOf(receivedBeforeHandshake()), "") << c.frame;
    }
    // A refusal ahead of the send is no exchange and leaves no trace pair.
    EXPECT_EQ(trace.lineCount(), 0u);
}

TEST_P(FxFrames, EnqExpectingAFramedAnswerIsRefused) {
    // Calls fxExchange directly, because the exported calls expect a single byte back after an
    // ENQ.
    LinkRef ref = acquireLink(&fxRegistry, handle_);
    ASSERT_EQ(ref.status(), PLC_OK);
    TraceCapture trace;
    const uint8_t enq = 0x05;
    uint8_t answer[44] = {};
    // Asks for 44 bytes after a lone ENQ, which is refused before anything is sent.
    EXPECT_EQ(fxExchange(ref.as<FxLink>(), &enq, 1, answer, 44), PLC_INVALID_ARGUMENT);
    EXPECT_EQ(hexOf(receivedBeforeHandshake()), "");
    EXPECT_EQ(trace.lineCount(), 0u);
}

TEST_P(FxFrames, ACorrectChecksumGoesOutUnchanged) {
    // The check covers the bytes between the first one and the last two, whatever they are. In the
    // fourth frame 0x58 stands in the place of the ETX; the sum is 0x157, and "57" passes. In the
    // last one the body is the single byte 05 with the sum "05".
    const char* frames[] = {
        "413730303038033032",  // any first byte
        "823730303038033032",  // force M0 on with the TCP start byte
        "023730303038033032",  // ... with STX
        "023730303038583537",  // byte n-3 is no ETX
        "05053035",            // four bytes led by ENQ
    };
    for (const char* text : frames) {
        Bytes frame = bytesOf(text);
        clearPeer();
        // The result is not judged here, since the PLC may well refuse such a frame; the test is
        // about what goes out.
        mitsubishiPlc_sendBytes(handle_, frame.data(), static_cast<int32_t>(frame.size()));
        settle();
        // Two hex digits per byte, so the comparison covers exactly the length of the frame sent.
        EXPECT_EQ(hexOf(received()).substr(0, 2 * frame.size()), hexOf(frame)) << text;
    }
    // The PLC takes a force frame whatever start byte it has.
    Bytes tcpStart = bytesOf("823730303038033032");
    EXPECT_EQ(mitsubishiPlc_sendBytes(handle_, tcpStart.data(), 9), PLC_OK);
}

TEST_P(FxFrames, NakIsARefusalWithOneTracePair) {
    fx_->faults().nak = true;
    TraceCapture trace;
    EXPECT_EQ(mitsubishiPlc_setM(handle_, 0, 1), PLC_FAILED);
    // The trace shows the request as it went over the line, hence with the start byte of the line
    // under test.
    EXPECT_TRUE(tracedOnce(trace, hexOf(onLine(line(), bytesOf("023730303038033032"))), "15", PLC_FAILED));
}

TEST_P(FxFrames, BadReadAnswersAreTracedWhole) {
    struct Case {
        const char* name;
        std::atomic<bool>* fault;
    };
    // Holds pointers to the simulator's switches, so the loop can turn on one fault at a time and
    // turn it off again.
    const Case cases[] = {
        {"0x82 start", &fx_->faults().highStart},
        {"early ETX", &fx_->faults().earlyEtx},
        {"wrong checksum", &fx_->faults().badChecksum},
    };
    // Guards lastAnswer, which the simulator's trace sink writes while the test reads it.
    std::mutex answerMutex;
    std::string lastAnswer;
    sim_->setTraceSink([&](const std::string& line) {
        std::lock_guard<std::mutex> lock(answerMutex);
        // Keeps only the lines of the simulator's answers and cuts off the three characters "-> ".
        if (line.rfind("-> ", 0) == 0) lastAnswer = line.substr(3);
    });
    for (const Case& c : cases) {
        *c.fault = true;
        TraceCapture trace;
        char text[kTextSize];
        memset(text, 'x', sizeof text);
        EXPECT_EQ(mitsubishiPlc_getM(handle_, text), PLC_BAD_RESPONSE) << c.name;
        // A failed M block read leaves an empty text, not the old content; a failed register read,
        // further down, leaves its value untouched.
        EXPECT_STREQ(text, "") << c.name;
        auto pairs = trace.pairs();
        ASSERT_EQ(pairs.size(), 1u) << c.name;
        EXPECT_EQ(pairs[0].request, hexOf(onLine(line(), bytesOf("0230303130303134033539")))) << c.name;
        // 88 hex digits are the full 44 bytes: the answer is read to its expected length even when
        // its first byte is already wrong.
        EXPECT_EQ(pairs[0].answer.size(), 88u) << c.name;
        {
            std::lock_guard<std::mutex> lock(answerMutex);
            EXPECT_EQ(pairs[0].answer, lastAnswer) << c.name;
        }
        EXPECT_EQ(pairs[0].result, PLC_BAD_RESPONSE) << c.name;

        int32_t value = 4242;
        EXPECT_EQ(mitsubishiPlc_getD(handle_, 1, &value), PLC_BAD_RESPONSE) << c.name;
        EXPECT_EQ(value, 4242) << c.name;
        *c.fault = false;
    }
    // The sink refers to locals of this test and must be gone before they are.
    sim_->setTraceSink(nullptr);
}

TEST_P(FxFrames, SplitAnswersAreAssembled) {
    sim_->memory().setBit(17, true);
    sim_->memory().setReg(9, 0xBEEF);
    // Sends each answer in pieces, so the library has to go on reading until the expected length
    // is there.
    sim_->faults().splitPieces = 5;
    char text[kTextSize];
    ASSERT_EQ(mitsubishiPlc_getM(handle_, text), PLC_OK);
    // The first '1' stands at the number of the bit set above, so a piece lost or put in the wrong
    // place would shift it.
    EXPECT_EQ(std::string(text).find('1'), 17u);
    int32_t value = 0;
    ASSERT_EQ(mitsubishiPlc_getD(handle_, 9, &value), PLC_OK);
    EXPECT_EQ(value, 0xBEEF);
}

TEST_P(FxFrames, LeftoversNeverReachTheNextAnswer) {
    sim_->memory().setReg(3, 77);
    // A raw read request: its answer's STX is no ACK, the other 43 bytes wait on the line.
    Bytes readM = onLine(line(), bytesOf("0230303130303134033539"));
    // A raw send waits for one byte and judges only that one, hence PLC_FAILED although the PLC
    // answered properly.
    EXPECT_EQ(mitsubishiPlc_sendBytes(handle_, readM.data(), static_cast<int32_t>(readM.size())), PLC_FAILED);
    // Without this wait the next request could go out before the leftovers arrive, and its purge
    // or drain would have nothing to remove.
    settle();
    int32_t value = 0;
    EXPECT_EQ(mitsubishiPlc_getD(handle_, 3, &value), PLC_OK);
    EXPECT_EQ(value, 77);

    // From here on the simulator adds three bytes to its answers. The getM leaves them on the
    // line, and the setM after it must not take one of them for its ACK.
    sim_->faults().trailingBytes = 3;
    char text[kTextSize];
    EXPECT_EQ(mitsubishiPlc_getM(handle_, text), PLC_OK);
    settle();
    EXPECT_EQ(mitsubishiPlc_setM(handle_, 1, 1), PLC_OK);
    settle();
    EXPECT_EQ(mitsubishiPlc_getD(handle_, 3, &value), PLC_OK);
    EXPECT_EQ(value, 77);
}

TEST_P(FxFrames, SendStringRunsTheHandshake) {
    // White space is ignored wherever it stands, even between the two digits of a byte.
    const char* accepted[] = {"05", " 05", "05 ", "0 5", "\t05\r\n"};
    for (const char* text : accepted) {
        clearPeer();
        EXPECT_EQ(mitsubishiPlc_sendString(handle_, text), PLC_OK) << text;
        EXPECT_EQ(hexOf(received()), "05") << text;
    }
    // The first five are no sequence of whole hex bytes. "06" and "0203" are, but the frame check
    // refuses them just as it does for sendBytes.
    const char* refused[] = {"", "   ", "0", "123", "0G", "06", "0203"};
    TraceCapture trace;
    for (const char* text : refused) {
        clearPeer();
        EXPECT_EQ(mitsubishiPlc_sendString(handle_, text), PLC_INVALID_ARGUMENT) << text;
        EXPECT_EQ(hexOf(receivedBeforeHandshake()), "") << text;
    }
    EXPECT_EQ(trace.lineCount(), 0u);
}

TEST_P(FxFrames, SendBytesTakesAcknowledgedFrames) {
    Bytes force = onLine(line(), bytesOf("023730303038033032"));
    EXPECT_EQ(mitsubishiPlc_sendBytes(handle_, force.data(), static_cast<int32_t>(force.size())), PLC_OK);
    // An OK alone proves only the ACK; the bit shows that the frame was carried out.
    EXPECT_TRUE(sim_->memory().bit(0));
    EXPECT_EQ(hexOf(received()), hexOf(force));
    // The pointer is valid, so the refusals below come from the length alone.
    uint8_t none = 0;
    EXPECT_EQ(mitsubishiPlc_sendBytes(handle_, &none, 0), PLC_INVALID_ARGUMENT);
    EXPECT_EQ(mitsubishiPlc_sendBytes(handle_, &none, -1), PLC_INVALID_ARGUMENT);
}

TEST_P(FxFrames, OpeningTheSameTextTwiceGivesTheFirstHandle) {
    size_t registered = fxRegistry.links->count;
    size_t connections = sim_->connectionCount();
    PlcHandle second = -1;
    // Not a plain failure: the existing handle is handed out together with the code, whereas other
    // refused opens leave the variable alone.
    EXPECT_EQ(mitsubishiPlc_open(&second, address().c_str()), PLC_ALREADY_OPEN);
    EXPECT_EQ(second, handle_);
    EXPECT_EQ(fxRegistry.links->count, registered);
    // The address is looked up before connecting, so neither a second connection nor another
    // greeting reaches the PLC.
    EXPECT_EQ(sim_->connectionCount(), connections);
    EXPECT_EQ(hexOf(received()), "");
}

TEST_P(FxFrames, CloseTwice) {
    ASSERT_EQ(mitsubishiPlc_close(handle_), PLC_OK);
    // Tells the fixture that its link is closed already.
    open_ = false;
    EXPECT_EQ(mitsubishiPlc_close(handle_), PLC_INVALID_HANDLE);
    EXPECT_EQ(mitsubishiPlc_setM(handle_, 0, 1), PLC_INVALID_HANDLE);
    EXPECT_EQ(listedByAddress(&fxRegistry, address().c_str()), nullptr);
}

TEST_P(FxFrames, ARefusedHandshakeClosesTheLinkAgain) {
    // The greeting is sent only by an open, so the fixture's own link has to go first.
    closeLink();
    // Makes the simulator answer the ENQ with 0x15.
    fx_->faults().nak = true;
    TraceCapture trace;
    PlcHandle handle = 4711;
    serial_.prepareOpen();
    EXPECT_EQ(mitsubishiPlc_open(&handle, address().c_str()), PLC_FAILED);
    EXPECT_EQ(handle, 4711);
    EXPECT_EQ(listedByAddress(&fxRegistry, address().c_str()), nullptr);
    EXPECT_TRUE(tracedOnce(trace, "05", "15", PLC_FAILED));
    // The port or socket was released: the same line opens again.
    fx_->faults().nak = false;
    openLink();
}

std::atomic<int> objectsClosed{0};
// The real functions behind the hooks. They stand at namespace scope because the hooks are plain
// function pointers, and must be set before the hooks are installed.
void* (*allocateRecords)(size_t) = nullptr;
int (*closeSocket)(PlatformSocket) = nullptr;
int (*closePort)(PlatformHandle) = nullptr;
// Fails only for a block of the record's size, so everything the open allocates in other sizes
// still works.
void* refuseLinkRecords(size_t size) { return size == sizeof(FxLink) ? nullptr : allocateRecords(size); }
// Counts and then really closes, so the line is free for the open at the end of the test.
int countSocketClose(PlatformSocket sock) {
    ++objectsClosed;
    return closeSocket(sock);
}
int countPortClose(PlatformHandle port) {
    ++objectsClosed;
    return closePort(port);
}

TEST_P(FxFrames, ARecordThatCannotBeAllocatedLeavesNothingOpen) {
    closeLink();
    {
        // Limited to the inner block, so the real functions are back when openLink runs after it.
        PlatformOverride override;
        allocateRecords = override.original().allocate;
        closeSocket = override.original().socketClose;
        closePort = override.original().serialClose;
        override.ops().allocate = refuseLinkRecords;
        override.ops().socketClose = countSocketClose;
        override.ops().serialClose = countPortClose;
        objectsClosed = 0;
        PlcHandle handle = 4711;
        serial_.prepareOpen();
        EXPECT_EQ(mitsubishiPlc_open(&handle, address().c_str()), PLC_SYSTEM_ERROR);
        EXPECT_EQ(handle, 4711);
        // Exactly one, the socket or the port according to the line: zero would be a leak, two a
        // double close.
        EXPECT_EQ(objectsClosed, 1);
        EXPECT_EQ(listedByAddress(&fxRegistry, address().c_str()), nullptr);
    }
    // Nothing was greeted, and the line opens again.
    EXPECT_EQ(hexOf(received()), "");
    openLink();
}

// When the library last wrote to the console or a log file: the trace of a
// failed exchange is written while the exchange still holds its link.
std::atomic<int64_t> lastTraceWriteMs{0};
void (*writeConsole)(const char*) = nullptr;
int (*writeFile)(PlatformFile, const char*) = nullptr;
// Takes the time before it passes the text on, so the recorded moment is not later than the write
// itself.
void timedConsoleWrite(const char* text) {
    lastTraceWriteMs = nowMs();
    writeConsole(text);
}
int timedFileWrite(PlatformFile file, const char* text) {
    lastTraceWriteMs = nowMs();
    return writeFile(file, text);
}

TEST_P(FxFrames, ACloseEndsTheExchangeInProgress) {
    // The request arrives but gets no answer, which keeps the exchange waiting while the link is
    // closed.
    sim_->faults().silent = true;
    PlatformOverride override;
    writeConsole = override.original().consoleWrite;
    writeFile = override.original().fileWrite;
    override.ops().consoleWrite = timedConsoleWrite;
    override.ops().fileWrite = timedFileWrite;
    lastTraceWriteMs = 0;
    PlcResult exchanged = -1;
    // The exchange blocks, so it needs a thread of its own while this one closes the link.
    std::thread user([&] { exchanged = mitsubishiPlc_setM(handle_, 0, 1); });
    // Closing earlier could find the handle before the exchange has begun, and setM would then
    // report an invalid handle.
    ASSERT_TRUE(sim_->waitForRequests(1, 2000));
    int64_t start = nowMs();
    EXPECT_EQ(mitsubishiPlc_close(handle_), PLC_OK);
    int64_t closed = nowMs();
    // exchanged is written by the other thread and may be read only after the join.
    user.join();
    open_ = false;
    // The socket is shut down, the serial port interrupted, under the waiting exchange.
    EXPECT_EQ(exchanged, PLC_DISCONNECTED);
    // Well below the answer deadline of about three seconds, so the close cannot merely have
    // waited for the exchange to time out.
    EXPECT_LT(closed - start, 1000);
    // The record outlived the exchange that used it: the exchange's trace,
    // written before it let go of the link, came before the close returned.
    EXPECT_GT(lastTraceWriteMs.load(), 0);
    // closed was taken before the join; a trace written after the close returned would therefore
    // have a later time.
    EXPECT_LE(lastTraceWriteMs.load(), closed);
    EXPECT_EQ(mitsubishiPlc_setM(handle_, 0, 1), PLC_INVALID_HANDLE);
}

INSTANTIATE_TEST_SUITE_P(Lines, FxFrames, ::testing::Values(Line::Tcp, Line::Serial), lineName);

// Answers whose framing passes but whose content is chosen by the test.
class FxCanned : public FxLinkTest {
protected:
    // Opens nothing: each test first chooses its answer, and answerWith then starts the peer and
    // the link.
    void SetUp() override {}
    void answerWith(const Bytes& answer) { serve(std::make_unique<CannedFx>(answer)); }
};

TEST_P(FxCanned, MBlockBitsComeLeastSignificantFirst) {
    struct Case {
        std::string data;
        std::function<bool(const std::string&)> check;
    };
    // Bit n stands at position n of the text. "80" sets bit 7, hence seven zeros before the '1';
    // "FF" as the third byte sets bits 16 to 23.
    const Case cases[] = {
        {"01" + std::string(38, '0'), [](const std::string& t) { return t == "1" + std::string(159, '0'); }},
        {"80" + std::string(38, '0'),
         [](const std::string& t) { return t == std::string(7, '0') + "1" + std::string(152, '0'); }},
        {"0000FF" + std::string(34, '0'),
         [](const std::string& t) { return t == std::string(16, '0') + std::string(8, '1') + std::string(136, '0'); }},
    };
    for (const Case& c : cases) {
        answerWith(framedAnswer(c.data));
        // A skip or fatal failure inside answerWith returns only from the helper, so the test has
        // to stop itself before it uses the handle.
        if (IsSkipped() || HasFatalFailure()) return;
        char text[kTextSize];
        ASSERT_EQ(mitsubishiPlc_getM(handle_, text), PLC_OK) << c.data;
        EXPECT_EQ(strlen(text), 160u);
        EXPECT_TRUE(c.check(text)) << c.data << " gave " << text;
    }
}

TEST_P(FxCanned, RegisterAnswerAB00Is171) {
    // Written out byte by byte instead of built with framedAnswer, so this test does not depend on
    // the helper's checksum.
    answerWith(bytesOf("0241423030034536"));  // STX "AB00" ETX "E6"
    if (IsSkipped() || HasFatalFailure()) return;
    int32_t value = 0;
    ASSERT_EQ(mitsubishiPlc_getD(handle_, 0, &value), PLC_OK);
    EXPECT_EQ(value, 171);
}

TEST_P(FxCanned, RegisterAnswerWithoutHexDigitsIsBadWithOneTracePair) {
    // The checksum fits the data, so the answer passes the framing check and fails only at the
    // digit 'G'.
    Bytes answer = framedAnswer("0G00");
    answerWith(answer);
    if (IsSkipped() || HasFatalFailure()) return;
    TraceCapture trace;
    int32_t value = 31;
    EXPECT_EQ(mitsubishiPlc_getD(handle_, 0, &value), PLC_BAD_RESPONSE);
    // The bad digit is found before the caller's value is written.
    EXPECT_EQ(value, 31);
    auto pairs = trace.pairs();
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0].answer, hexOf(answer));  // the whole expected length
    EXPECT_EQ(pairs[0].result, PLC_BAD_RESPONSE);
}

TEST_P(FxCanned, AFramedAnswerToARawSendIsARefusal) {
    answerWith(framedAnswer("AB00"));
    if (IsSkipped() || HasFatalFailure()) return;
    TraceCapture trace;
    EXPECT_EQ(mitsubishiPlc_setM(handle_, 0, 1), PLC_FAILED);
    // setM waits for a single byte, so only the STX of the answer appears in the trace.
    EXPECT_TRUE(tracedOnce(trace, std::nullopt, "02", PLC_FAILED));
}

INSTANTIATE_TEST_SUITE_P(Lines, FxCanned, ::testing::Values(Line::Tcp, Line::Serial), lineName);

// Kept apart from FxFrames because a peer that closes the connection exists on a socket only.
class FxTcpOnly : public FxLinkTest {};

TEST_P(FxTcpOnly, APeerThatClosesGivesDisconnected) {
    sim_->faults().closeOnRequest = true;
    TraceCapture trace;
    char text[kTextSize];
    EXPECT_EQ(mitsubishiPlc_getM(handle_, text), PLC_DISCONNECTED);
    // The answer is empty, as the connection ended before a byte of it came.
    EXPECT_TRUE(tracedOnce(trace, std::nullopt, "", PLC_DISCONNECTED));
    // The link stays registered and is never reconnected.
    EXPECT_NE(listedByAddress(&fxRegistry, address().c_str()), nullptr);
    // Asks only for a failure: which code the next call gets on a connection the peer has closed
    // is left open.
    EXPECT_NE(mitsubishiPlc_setM(handle_, 0, 1), PLC_OK);
}

INSTANTIATE_TEST_SUITE_P(Lines, FxTcpOnly, ::testing::Values(Line::Tcp), lineName);

}  // namespace
}  // namespace fx_test
