// The serial set-up, exchange and close paths of the FX family that a real
// line cannot be made to take, on a scripted port.
#include "fx_fake_port.h"

#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include "fx_support.h"
#include "runtime/transport.h"
#include "tests/support/library_records.h"
#include "tests/support/platform_override.h"

namespace fx_test {
namespace {

// Runs the library's exported calls against a scripted serial port and compares the port calls it
// records, as text, with exact expected lists. The fixture opens links, remembers their handles in
// open_ and closes what is left in TearDown, so a test that closes a link itself must also call
// forget. Cases arrange a failure by setting an error field, a responder or a platform hook, and
// put it back because the next case uses the same port. The handle 4711 is a marker: an open that
// fails must leave the caller's variable as it was.
const char kAddress[] = "COM9:9600";
// The calls an open makes before it greets the PLC, in this order. Tests join them with the
// greeting or with kRelease, so a changed set-up step needs a change only here and in the partial
// lists of SetUpFailuresReleaseWhatWasOpened.
const std::vector<std::string> kSetUp = {"open COM9",
                                         "queues 1024 1024",
                                         "purge 0C",
                                         "line 9600",
                                         "purge 0C",
                                         "purge 08",
                                         "timeouts " + std::to_string(kAnswerDeadlineMs)};
// What a close does to the port. An open that fails once the line is being configured ends with
// the same three calls.
const std::vector<std::string> kRelease = {"purge 0F", "cancel", "close"};

// Takes a by value, so appending b leaves the shared constants as they are.
std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// At namespace scope because the errorWrite hook is a plain function pointer and can carry no test
// object.
std::atomic<int> errorLines{0};
void countErrorLine(const char*) { ++errorLines; }

class FxFakePort : public ::testing::Test {
protected:
    // The counter outlives a single test, so it starts from zero here before the hook is
    // installed.
    void SetUp() override {
        errorLines = 0;
        override_.ops().errorWrite = countErrorLine;
    }
    // Runs before the members are destroyed, so these closes still reach the scripted port.
    void TearDown() override {
        for (PlcHandle h : open_) EXPECT_EQ(mitsubishiPlc_close(h), PLC_OK);
    }
    // Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value.
    PlcHandle openLink(const char* address = kAddress) {
        PlcHandle handle = -1;
        EXPECT_EQ(mitsubishiPlc_open(&handle, address), PLC_OK) << address;
        open_.push_back(handle);
        return handle;
    }
    // Drops a handle the test has closed; a second close in TearDown would give
    // PLC_INVALID_HANDLE. Returns right after the erase, since the later indices have shifted by
    // then.
    void forget(PlcHandle handle) {
        for (size_t i = 0; i < open_.size(); ++i) {
            if (open_[i] == handle) {
                open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(i));
                return;
            }
        }
    }

    // Declared before port_, which is built on it: members are constructed in this order and
    // destroyed in reverse.
    PlatformOverride override_;
    FakeSerialPort port_{override_};
    std::vector<PlcHandle> open_;
};

TEST_F(FxFakePort, OpenSetsThePortUpAndGreets) {
    // Read before the open, because it names the port handle the coming open will get; the PLC
    // handle is derived from it.
    PlcHandle expected = makeHandle(port_.nextHandle());
    PlcHandle handle = openLink();
    EXPECT_EQ(handle, expected);
    // The greeting is an exchange of its own: a purge, the single byte 05, and a read for a
    // one-byte answer.
    EXPECT_EQ(port_.calls, joined(kSetUp, {"purge 08", "write 05", "read 1"}));
    size_t before = port_.calls.size();
    ASSERT_EQ(mitsubishiPlc_close(handle), PLC_OK);
    // Reached only when the close succeeded; after a failed ASSERT the handle stays listed for
    // TearDown.
    forget(handle);
    EXPECT_EQ(port_.callsSince(before), kRelease);
    EXPECT_EQ(errorLines, 0);
}

TEST_F(FxFakePort, SetUpFailuresReleaseWhatWasOpened) {
    struct Case {
        const char* name;
        // A pointer to member lets one loop pick the field to set: for "queues", port_.*c.step is
        // port_.queuesError.
        uint32_t FakeSerialPort::*step;
        PlcResult result;
        std::vector<std::string> calls;
    };
    // The later the step fails, the more has to be undone: nothing after a failed open, only the
    // close after the queues, and all of kRelease from the line settings on.
    const Case cases[] = {
        {"open", &FakeSerialPort::openError, PLC_FAILED, {"open COM9"}},
        {"queues", &FakeSerialPort::queuesError, PLC_FAILED, {"open COM9", "queues 1024 1024", "close"}},
        {"line", &FakeSerialPort::lineError, PLC_SYSTEM_ERROR,
         joined({"open COM9", "queues 1024 1024", "purge 0C", "line 9600"}, kRelease)},
        {"timeouts", &FakeSerialPort::timeoutsError, PLC_SYSTEM_ERROR, joined(kSetUp, kRelease)},
    };
    // The registry is shared by all tests of the process, so its count is compared with the value
    // at the start and not with zero.
    uint32_t registered = fxRegistry.links->count;
    for (const Case& c : cases) {
        port_.calls.clear();
        port_.*c.step = PLATFORM_ERROR_ACCESS_DENIED;
        PlcHandle handle = 4711;
        EXPECT_EQ(mitsubishiPlc_open(&handle, kAddress), c.result) << c.name;
        EXPECT_EQ(handle, 4711) << c.name;
        EXPECT_EQ(port_.calls, c.calls) << c.name;
        EXPECT_EQ(fxRegistry.links->count, registered) << c.name;
        // Without this reset the open error would end the "queues" case at "open COM9" too.
        port_.*c.step = 0;
    }
    EXPECT_EQ(errorLines, 0);
}

TEST_F(FxFakePort, AddressTextsNeedAPortNameAndABaudRate) {
    // Covers a missing colon, a colon without digits after it, numbers too large for 32 bits and
    // an empty port name.
    const char* refused[] = {"COM3",        "c",
                             "COM3:",       "COM3:abc",
                             "COM3:-",      "/dev/ttyS0",
                             "/dev/ttyS0:", "COM3:99999999999",
                             ":9600",       "COM3:96000000000000000000000"};
    for (const char* address : refused) {
        PlcHandle handle = 4711;
        EXPECT_EQ(mitsubishiPlc_open(&handle, address), PLC_INVALID_ARGUMENT) << address;
        EXPECT_EQ(handle, 4711) << address;
    }
    // A name of 32 characters is refused with a baud rate and without one.
    std::string tooLong(32, 'C');
    PlcHandle handle = 4711;
    EXPECT_EQ(mitsubishiPlc_open(&handle, (tooLong + ":9600").c_str()), PLC_INVALID_ARGUMENT);
    EXPECT_EQ(mitsubishiPlc_open(&handle, tooLong.c_str()), PLC_INVALID_ARGUMENT);
    EXPECT_EQ(mitsubishiPlc_open(nullptr, kAddress), PLC_INVALID_ARGUMENT);
    EXPECT_EQ(mitsubishiPlc_open(&handle, nullptr), PLC_INVALID_ARGUMENT);
    EXPECT_EQ(handle, 4711);
    // The calls were not cleared since the test began, so this one check shows that none of the
    // refused addresses reached the port.
    EXPECT_TRUE(port_.calls.empty());

    // What follows the number is ignored, as scanf would; the name may hold blanks.
    const char* accepted[] = {"COM3:9600 baud", "C O M:+19200", "COM3: 4800"};
    const char* lines[] = {"line 9600", "line 19200", "line 4800"};
    for (size_t i = 0; i < 3; ++i) {
        port_.calls.clear();
        PlcHandle h = openLink(accepted[i]);
        ASSERT_GE(port_.calls.size(), 4u);
        // Index 3 is the fourth set-up call, after open, queues and purge; the ASSERT above keeps
        // the access in range.
        EXPECT_EQ(port_.calls[3], lines[i]) << accepted[i];
        EXPECT_EQ(mitsubishiPlc_close(h), PLC_OK);
        forget(h);
    }
}

// One scripted failure of an M block read. An error of 0 leaves that step working, and
// tracedAnswer holds the bytes received before the failure, in hex.
struct ExchangeFailure {
    const char* name;
    uint32_t writeError;
    bool shortWrite;
    uint32_t readError;
    PlcResult result;
    const char* tracedAnswer;
    std::vector<std::string> calls;  // from the exchange's first purge
};

TEST_F(FxFakePort, ExchangeFailuresAreMappedPurgedAndTraced) {
    // The M block request: STX, "0010014", ETX and the checksum "59".
    const std::string getM = "0230303130303134033539";
    // A failed or short write ends with "purge 04" and reads nothing. A failed read comes after
    // five of the 44 bytes, so the second read asks for 39, and the exchange ends with "purge 08".
    const ExchangeFailure cases[] = {
        {"write gone",
         PLATFORM_ERROR_DEVICE_NOT_CONNECTED,
         false,
         0,
         PLC_DISCONNECTED,
         "",
         {"purge 08", "write " + getM, "purge 04"}},
        {"write I/O",
         PLATFORM_ERROR_IO_DEVICE,
         false,
         0,
         PLC_DISCONNECTED,
         "",
         {"purge 08", "write " + getM, "purge 04"}},
        {"write denied",
         PLATFORM_ERROR_ACCESS_DENIED,
         false,
         0,
         PLC_SYSTEM_ERROR,
         "",
         {"purge 08", "write " + getM, "purge 04"}},
        {"short write", 0, true, 0, PLC_SYSTEM_ERROR, "", {"purge 08", "write " + getM, "purge 04"}},
        {"read device failure",
         0,
         false,
         PLATFORM_ERROR_GEN_FAILURE,
         PLC_DISCONNECTED,
         "0230303030",
         {"purge 08", "write " + getM, "read 44", "read 39", "purge 08"}},
        {"read I/O",
         0,
         false,
         PLATFORM_ERROR_IO_DEVICE,
         PLC_DISCONNECTED,
         "0230303030",
         {"purge 08", "write " + getM, "read 44", "read 39", "purge 08"}},
        {"read invalid",
         0,
         false,
         PLATFORM_ERROR_INVALID_PARAMETER,
         PLC_SYSTEM_ERROR,
         "0230303030",
         {"purge 08", "write " + getM, "read 44", "read 39", "purge 08"}},
    };
    // One link serves all cases; the setM at the end shows that none of the failures made it
    // unusable.
    PlcHandle handle = openLink();
    for (const ExchangeFailure& c : cases) {
        port_.writeError = c.writeError;
        port_.shortWrite = c.shortWrite;
        port_.readErrorWhenDrained = c.readError;
        port_.chunk = 5;
        // Five bytes of an answer, then the failure.
        port_.responder = [](const plcsim::Bytes&) { return bytesOf("0230303030"); };
        // A short write brings no error code of its own, so a code left by the case before must
        // not influence its result.
        platformOps().setLastSystemError(0);
        size_t before = port_.calls.size();
        TraceCapture trace;
        char text[kTextSize];
        EXPECT_EQ(mitsubishiPlc_getM(handle, text), c.result) << c.name;
        EXPECT_EQ(port_.callsSince(before), c.calls) << c.name;
        EXPECT_TRUE(tracedOnce(trace, getM, c.tracedAnswer, c.result)) << c.name;
    }
    port_.writeError = 0;
    port_.shortWrite = false;
    port_.readErrorWhenDrained = 0;
    port_.responder = nullptr;
    EXPECT_EQ(mitsubishiPlc_setM(handle, 1, 1), PLC_OK);
    EXPECT_EQ(errorLines, 0);
}

TEST_F(FxFakePort, ReadsAskForTheBytesStillMissing) {
    PlcHandle handle = openLink();
    // Eight bytes: STX, four data characters, ETX and two checksum characters. In chunks of three,
    // the reads ask for 8, 5 and 2.
    plcsim::Bytes answer = framedAnswer("AB00");
    port_.responder = [&](const plcsim::Bytes&) { return answer; };
    port_.chunk = 3;
    size_t before = port_.calls.size();
    int32_t value = 0;
    ASSERT_EQ(mitsubishiPlc_getD(handle, 0, &value), PLC_OK);
    // The low byte comes first: "AB" is 171 and the high byte "00" adds nothing.
    EXPECT_EQ(value, 171);
    EXPECT_EQ(port_.callsSince(before),
              (std::vector<std::string>{"purge 08", "write 0230313030303032033536", "read 8", "read 5", "read 2"}));
    // The deadline leaves each read the time left and 1 ms, never more.
    for (uint32_t wait : port_.readWaits) {
        EXPECT_LE(wait, 3001u);
        // Leaves about 100 ms for the time the test itself takes.
        EXPECT_GE(wait, 2900u);
    }
}

TEST_F(FxFakePort, ATimedOutReadStillCountsItsBytes) {
    PlcHandle handle = openLink();
    port_.responder = [](const plcsim::Bytes&) { return framedAnswer("0102"); };
    // Each read hands over its two bytes and reports a timeout as well; dropping those bytes would
    // leave the answer incomplete.
    port_.timeoutWithData = true;
    port_.chunk = 2;
    int32_t value = 0;
    ASSERT_EQ(mitsubishiPlc_getD(handle, 0, &value), PLC_OK);
    // "01" is the low byte and "02" the high one.
    EXPECT_EQ(value, 0x0201);
}

TEST_F(FxFakePort, ARefusedGreetingReleasesThePort) {
    uint32_t registered = fxRegistry.links->count;
    struct Case {
        const char* name;
        std::function<void()> arrange;
        PlcResult result;
        const char* answer;
    };
    // A one-byte answer other than ACK refuses the open with PLC_FAILED and is traced; a failed
    // write keeps its own result and has no answer to trace.
    const Case cases[] = {
        {"NAK", [&] { port_.responder = [](const plcsim::Bytes&) { return plcsim::Bytes{0x15}; }; }, PLC_FAILED, "15"},
        {"STX", [&] { port_.responder = [](const plcsim::Bytes&) { return plcsim::Bytes{0x02}; }; }, PLC_FAILED, "02"},
        {"write gone", [&] { port_.writeError = PLATFORM_ERROR_DEVICE_NOT_CONNECTED; }, PLC_DISCONNECTED, ""},
    };
    for (const Case& c : cases) {
        port_.calls.clear();
        c.arrange();
        TraceCapture trace;
        PlcHandle handle = 4711;
        EXPECT_EQ(mitsubishiPlc_open(&handle, kAddress), c.result) << c.name;
        EXPECT_EQ(handle, 4711) << c.name;
        ASSERT_GE(port_.calls.size(), 3u) << c.name;
        // Only the last three calls are compared, because the calls before them differ between a
        // failed write and a refused answer. The ASSERT above makes end() - 3 valid.
        EXPECT_EQ(std::vector<std::string>(port_.calls.end() - 3, port_.calls.end()), kRelease) << c.name;
        EXPECT_EQ(fxRegistry.links->count, registered) << c.name;
        EXPECT_EQ(listedByAddress(&fxRegistry, kAddress), nullptr) << c.name;
        auto pairs = trace.pairs();
        ASSERT_EQ(pairs.size(), 1u) << c.name;
        EXPECT_EQ(pairs[0].request, "05") << c.name;
        EXPECT_EQ(pairs[0].answer, c.answer) << c.name;
        // Both are reset whichever one the case had set.
        port_.responder = nullptr;
        port_.writeError = 0;
    }
}

TEST_F(FxFakePort, AFailedCloseKeepsTheLink) {
    PlcHandle handle = openLink();
    port_.closeError = PLATFORM_ERROR_INVALID_HANDLE;
    size_t before = port_.calls.size();
    EXPECT_EQ(mitsubishiPlc_close(handle), PLC_SYSTEM_ERROR);
    // The failing close still runs the whole release sequence.
    EXPECT_EQ(port_.callsSince(before), kRelease);
    // Still registered and usable; a later close tries again.
    EXPECT_EQ(mitsubishiPlc_setM(handle, 2, 1), PLC_OK);
    port_.closeError = 0;
    EXPECT_EQ(mitsubishiPlc_close(handle), PLC_OK);
    forget(handle);
    EXPECT_EQ(mitsubishiPlc_close(handle), PLC_INVALID_HANDLE);
}

TEST_F(FxFakePort, ARecordWithoutItsPortIsNotClosed) {
    PlcHandle handle = openLink();
    PlatformHandle port;
    {
        // The inner block ends the reference before the close below, which waits for those who
        // hold the link.
        LinkRef ref = acquireLink(&fxRegistry, handle);
        ASSERT_EQ(ref.status(), PLC_OK);
        port = ref.as<FxLink>()->port;
        ref.as<FxLink>()->port = PLATFORM_INVALID_HANDLE;
    }
    size_t before = port_.calls.size();
    EXPECT_EQ(mitsubishiPlc_close(handle), PLC_SYSTEM_ERROR);
    // With no valid port in the record, the close fails before it makes a single port call.
    EXPECT_TRUE(port_.callsSince(before).empty());
    {
        LinkRef ref = acquireLink(&fxRegistry, handle);
        ASSERT_EQ(ref.status(), PLC_OK);
        // Put back so that TearDown can close the link properly.
        ref.as<FxLink>()->port = port;
    }
}

void* (*realAllocate)(size_t) = nullptr;
// Refuses only blocks of exactly the record's size; other allocations go through, so the open gets
// as far as its record.
void* refuseLinkRecords(size_t size) { return size == sizeof(FxLink) ? nullptr : realAllocate(size); }
int refuseLocks(PlatformLock*) { return -1; }
void* refuseGrowth(void*, size_t) { return nullptr; }

TEST_F(FxFakePort, SystemFailuresAtOpenReleaseThePort) {
    uint32_t registered = fxRegistry.links->count;
    // Must be set before refuseLinkRecords is installed, which calls it for other sizes.
    realAllocate = override_.original().allocate;
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"record allocation", [&] { override_.ops().allocate = refuseLinkRecords; }},
        {"lock", [&] { override_.ops().lockInit = refuseLocks; }},
    };
    for (const Case& c : cases) {
        port_.calls.clear();
        c.arrange();
        PlcHandle handle = 4711;
        EXPECT_EQ(mitsubishiPlc_open(&handle, kAddress), PLC_SYSTEM_ERROR) << c.name;
        EXPECT_EQ(handle, 4711);
        // No "write 05" between the two lists: the record and its lock are made after the set-up
        // and before the greeting.
        EXPECT_EQ(port_.calls, joined(kSetUp, kRelease)) << c.name;
        EXPECT_EQ(fxRegistry.links->count, registered) << c.name;
        override_.ops().allocate = override_.original().allocate;
        override_.ops().lockInit = override_.original().lockInit;
    }
    EXPECT_EQ(errorLines, 0);
}

TEST_F(FxFakePort, ARegistryThatCannotGrowRefusesTheOpen) {
    // Fill the registry up to its capacity with links of distinct addresses.
    const uint32_t kMostLinks = 2048;
    uint32_t n = 0;
    // The second condition ends the loop after 2048 rounds if opens fail or the capacity keeps
    // growing; the ASSERT below then reports it.
    while (fxRegistry.links->count < fxRegistry.links->capacity && n < kMostLinks) {
        // The same text twice would not add a link, so the baud rate varies. It stays below 3048
        // and cannot collide with the 9600 of kAddress used below.
        openLink(("COM9:" + std::to_string(1000 + n)).c_str());
        ++n;
    }
    ASSERT_EQ(fxRegistry.links->count, fxRegistry.links->capacity);
    uint32_t registered = fxRegistry.links->count;
    // Installed only now, since filling the registry may itself need it to grow.
    override_.ops().reallocate = refuseGrowth;
    port_.calls.clear();
    PlcHandle handle = 4711;
    EXPECT_EQ(mitsubishiPlc_open(&handle, kAddress), PLC_SYSTEM_ERROR);
    EXPECT_EQ(handle, 4711);
    EXPECT_EQ(port_.calls, joined(kSetUp, kRelease));
    EXPECT_EQ(fxRegistry.links->count, registered);
    override_.ops().reallocate = override_.original().reallocate;
}

}  // namespace
}  // namespace fx_test
