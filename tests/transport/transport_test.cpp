// The transport primitives without a network: clock, address texts, TCP
// set-up with every step made to fail, error mapping and hexadecimal text.
#include "transport.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "transport_fakes.h"

using namespace transport_test;

namespace {

// ---------------------------------------------------------------- clock

TEST(Clock, NothingToFillGivesMinusOne) { EXPECT_EQ(readClock(nullptr), -1); }

// readClock and readMilliseconds both take the time from the one replaced entry, so each row
// checks that the two views of the same instant agree. All divisions cut and none round.
TEST(Clock, SecondsAndMicrosecondsComeFromTheFileTime) {
    PlatformOverride override;
    struct Case {
        uint64_t fileTime;
        int64_t seconds;
        int32_t microseconds;
        int64_t milliseconds;
    };
    // A FILETIME counts 100 ns ticks, so 10,000,000 make a second. In the second row 12345678
    // ticks give 1 s, the remaining 2345678 ticks give 234567 microseconds, and the whole gives
    // 1234 ms although 1234.5678 passed.
    const Case cases[] = {
        {116444736000000000ull, 0, 0, 0},
        // 1.2345678 s after 1970: the 100 ns digit is cut, then the microseconds.
        {116444736000000000ull + 12345678ull, 1, 234567, 1234},
        // 2024-05-06 10:20:30.120 UTC.
        {fileTimeOf(1714990830120ll), 1714990830, 120000, 1714990830120ll},
        // Past 2038-01-19 03:14:07 UTC: the seconds no longer fit 32 bits.
        {fileTimeOf(4102444800999ll), 4102444800ll, 999000, 4102444800999ll},
    };
    for (const Case& c : cases) {
        // Static because the lambda below captures nothing and can reach only static storage. The
        // clock entry reads it when called, so it must be set before readClock runs.
        static uint64_t value;
        value = c.fileTime;
        override.ops().systemTimeAsFileTime = [] { return value; };
        ClockReading reading;
        ASSERT_EQ(readClock(&reading), 0);
        EXPECT_EQ(reading.seconds, c.seconds) << c.fileTime;
        EXPECT_EQ(reading.microseconds, c.microseconds) << c.fileTime;
        EXPECT_EQ(readMilliseconds(), c.milliseconds) << c.fileTime;
    }
}

// No override is installed here, so the result depends on the clock of the machine that runs the
// test: one set outside the two bounds makes it fail.
TEST(Clock, TheRealClockIsNearTheSystemsTime) {
    int64_t now = readMilliseconds();
    // Later than 2024-01-01 and earlier than 2100-01-01.
    EXPECT_GT(now, 1704067200000ll);
    EXPECT_LT(now, 4102444800000ll);
}

// ---------------------------------------------------------------- address texts

TEST(AddressText, SerialWhenItStartsWithSlashOrC) {
    struct Case {
        const char* text;
        bool serial;
    };
    // Either case of the letter counts as serial, while an empty or null text counts as not
    // serial, so a caller may ask before checking the text.
    const Case cases[] = {
        {"/dev/ttyUSB0:9600", true}, {"COM3:9600", true}, {"com3:9600", true}, {"192.168.0.10:502", false},
        {"plc.local:502", false},    {"", false},         {nullptr, false}};
    // A null text is swapped for a printable word because streaming a null char pointer is
    // undefined.
    for (const Case& c : cases) EXPECT_EQ(isSerialAddress(c.text), c.serial) << (c.text ? c.text : "(null)");
}

// The socket calls of the set-up, recorded and made to fail one at a time.
struct FakeNet {
    // Names the one step that fails. NONE lets every step succeed, and the two time-outs have
    // separate values because both go through the same entry.
    enum Fault { NONE, CREATE, NODELAY, CONNECT, SEND_TIMEOUT, RECEIVE_TIMEOUT };
    // No fake uses this number as a real descriptor. Tests compare against it to see that the
    // socket handed out by create() is the one the caller gets.
    static constexpr PlatformSocket kSocket = 77;
    // The state is static because the platform entries are set to functions that carry no object.
    // It therefore outlives a test, and install() has to reset it.
    static Fault fault;
    static int lastError;
    static std::vector<std::string> hosts;
    static std::vector<int> ports;
    // The first two are counts, but noDelay holds the last value that was passed, so 1 means the
    // option was switched on.
    static int created, closed, noDelay;
    static uint32_t sendTimeout, receiveTimeout;

    // Accepts any text and reports success, which lets a test look at how the address was split
    // without the host having to be a valid IPv4 address, such as one of 49 digits.
    static int parse(const char* text, uint32_t* address) {
        hosts.push_back(text);
        *address = 0x0A00A8C0u;
        return 1;
    }
    static PlatformSocket create() {
        // A failing create returns before the count, so created tells how many sockets were really
        // handed out.
        if (fault == CREATE) return failSocket(PLATFORM_WSAEMFILE);
        ++created;
        return kSocket;
    }
    static int setNoDelay(PlatformSocket, int on) {
        if (fault == NODELAY) return fail(PLATFORM_WSAEINVAL);
        noDelay = on;
        return 0;
    }
    // The port is recorded only when the connection succeeds. It arrives as 16 bits, so a number
    // that had wrapped would look ordinary here; too large a port has to be refused before this
    // call.
    static int connect(PlatformSocket, uint32_t, uint16_t port) {
        if (fault == CONNECT) return fail(PLATFORM_WSAECONNREFUSED);
        ports.push_back(port);
        return 0;
    }
    // A value is stored only when its step succeeds, so a time-out still at 0 means it was refused
    // or never asked for.
    static int setTimeout(PlatformSocket, PlatformSocketTimeout which, uint32_t ms) {
        if (which == PLATFORM_SEND_TIMEOUT) {
            if (fault == SEND_TIMEOUT) return fail(PLATFORM_WSAENOBUFS);
            sendTimeout = ms;
        } else {
            if (fault == RECEIVE_TIMEOUT) return fail(PLATFORM_WSAEINVAL);
            receiveTimeout = ms;
        }
        return 0;
    }
    // Counts calls whatever the socket, so closing the same one twice would show as 2.
    static int close(PlatformSocket) {
        ++closed;
        // Closing must not hide the code of the failure before it.
        return 0;
    }
    // Mimics a failing socket call: the code is left for socketLastError and the result is -1.
    // failSocket does the same for create, whose failure value is an invalid socket.
    static int fail(int code) {
        lastError = code;
        return -1;
    }
    static PlatformSocket failSocket(int code) {
        lastError = code;
        return PLATFORM_INVALID_SOCKET;
    }
    static int getError() { return lastError; }
    static void setError(int code) { lastError = code; }

    // Call it once for each case. It clears what the previous case recorded and then points every
    // set-up step, from address conversion to close, at the fakes, so no network is touched. The
    // error code entries are replaced too; otherwise the code set by fail() would not be the one
    // reported.
    static void install(PlatformOverride& override, Fault f) {
        fault = f;
        lastError = 0;
        hosts.clear();
        ports.clear();
        created = closed = noDelay = 0;
        sendTimeout = receiveTimeout = 0;
        PlatformOps& ops = override.ops();
        ops.parseIPv4 = parse;
        ops.socketCreateStream = create;
        ops.socketSetNoDelay = setNoDelay;
        ops.socketConnect = connect;
        ops.socketSetTimeout = setTimeout;
        ops.socketClose = close;
        ops.socketLastError = getError;
        ops.setSocketLastError = setError;
    }
};
// These members are not declared inline, so each needs a definition outside the class. kSocket
// needs none because a constexpr static member is implicitly inline.
FakeNet::Fault FakeNet::fault = FakeNet::NONE;
int FakeNet::lastError = 0;
std::vector<std::string> FakeNet::hosts;
std::vector<int> FakeNet::ports;
int FakeNet::created = 0;
int FakeNet::closed = 0;
int FakeNet::noDelay = 0;
uint32_t FakeNet::sendTimeout = 0;
uint32_t FakeNet::receiveTimeout = 0;

TEST(AddressText, ParsedIntoHostAndPortOrRefusedBeforeAnythingConnects) {
    // The longest host that fits and the first that does not: 49 characters and the terminating
    // NUL fill 50 bytes, while 50 characters would need 51.
    const std::string host49(49, '1');
    const std::string host50(50, '1');
    const std::string host300(300, '7');
    struct Case {
        std::string text;
        PlcResult result;
        const char* host;  // what reaches the IPv4 conversion; null when nothing does
        int port;
    };
    const Case cases[] = {
        {"192.168.0.10:502", PLC_OK, "192.168.0.10", 502},
        {"192.168.0.10:502abc", PLC_OK, "192.168.0.10", 502},
        {"192.168.0.10:0", PLC_OK, "192.168.0.10", 0},
        {"192.168.0.10:65535", PLC_OK, "192.168.0.10", 65535},
        {"192.168.0.10:00502", PLC_OK, "192.168.0.10", 502},
        // As a decimal conversion reads it: leading white space and a plus sign.
        {"192.168.0.10: 502", PLC_OK, "192.168.0.10", 502},
        {"192.168.0.10:+502", PLC_OK, "192.168.0.10", 502},
        {"192.168.0.10:502:7", PLC_OK, "192.168.0.10", 502},
        {host49 + ":502", PLC_OK, host49.c_str(), 502},
        {"192.168.0.10", PLC_INVALID_ARGUMENT, nullptr, 0},
        {":502", PLC_INVALID_ARGUMENT, nullptr, 0},
        {"192.168.0.10:", PLC_INVALID_ARGUMENT, nullptr, 0},
        {"192.168.0.10:abc", PLC_INVALID_ARGUMENT, nullptr, 0},
        {"192.168.0.10:+", PLC_INVALID_ARGUMENT, nullptr, 0},
        {"", PLC_INVALID_ARGUMENT, nullptr, 0},
        // Would wrap in a 16-bit field: 65536 to 0, 70000 to 4464, -1 to 65535.
        {"192.168.0.10:65536", PLC_INVALID_ARGUMENT, nullptr, 0},
        {"192.168.0.10:70000", PLC_INVALID_ARGUMENT, nullptr, 0},
        {"192.168.0.10:99999999999999999999502", PLC_INVALID_ARGUMENT, nullptr, 0},
        {"192.168.0.10:-1", PLC_INVALID_ARGUMENT, nullptr, 0},
        {"192.168.0.10:-502", PLC_INVALID_ARGUMENT, nullptr, 0},
        // Host parts that cannot fit the 50-byte host buffer.
        {host50 + ":502", PLC_INVALID_ARGUMENT, nullptr, 0},
        {host300 + ":502", PLC_INVALID_ARGUMENT, nullptr, 0},
        {host300, PLC_INVALID_ARGUMENT, nullptr, 0},
    };
    for (const Case& c : cases) {
        PlatformOverride override;
        FakeNet::install(override, FakeNet::NONE);
        ErrorCapture::install(override);
        PlatformSocket sock = PLATFORM_INVALID_SOCKET;
        EXPECT_EQ(setUpTcpLink(c.text.c_str(), &sock), c.result) << c.text;
        // A host in the row marks an accepted address. The size is asserted before element 0 is
        // read, since indexing an empty vector is undefined.
        if (c.host) {
            ASSERT_EQ(FakeNet::hosts.size(), 1u) << c.text;
            EXPECT_EQ(FakeNet::hosts[0], c.host) << c.text;
            ASSERT_EQ(FakeNet::ports.size(), 1u) << c.text;
            EXPECT_EQ(FakeNet::ports[0], c.port) << c.text;
            EXPECT_EQ(sock, FakeNet::kSocket) << c.text;
        } else {
            // An empty list shows that the refusal came before the address conversion, so a bad
            // port is caught even when the host part is good.
            EXPECT_TRUE(FakeNet::hosts.empty()) << c.text;
            EXPECT_EQ(FakeNet::created, 0) << c.text;
            EXPECT_EQ(sock, PLATFORM_INVALID_SOCKET) << c.text;
        }
        // Checked for refused texts as well: an invalid argument is told by the result alone, with
        // no error line.
        EXPECT_EQ(ErrorCapture::text, "") << c.text;
    }
}

TEST(AddressText, MissingTextOrSocketIsRefused) {
    PlatformOverride override;
    FakeNet::install(override, FakeNet::NONE);
    PlatformSocket sock = PLATFORM_INVALID_SOCKET;
    EXPECT_EQ(setUpTcpLink(nullptr, &sock), PLC_INVALID_ARGUMENT);
    // With nowhere to store the socket, creating one would leave it without an owner, so the
    // refusal has to come first.
    EXPECT_EQ(setUpTcpLink("192.168.0.10:502", nullptr), PLC_INVALID_ARGUMENT);
    EXPECT_EQ(FakeNet::created, 0);
}

// The real IPv4 conversion runs here. These texts split well into host and port, so they give
// PLC_FAILED and not PLC_INVALID_ARGUMENT. A count of 0 shows that the conversion comes before the
// socket is created.
TEST(AddressText, HostNameFailsWithoutAMessageAndWithoutASocket) {
    PlatformOverride override;
    ErrorCapture::install(override);
    static int created;
    created = 0;
    override.ops().socketCreateStream = [] {
        ++created;
        return platformDefaultOps().socketCreateStream();
    };
    PlatformSocket sock = PLATFORM_INVALID_SOCKET;
    // No name is looked up, not even localhost. The others have three parts, a part above 255, and
    // a leading space, which spoils a host although one before the port is accepted.
    const char* const names[] = {"plc.local:502", "localhost:502", "192.168.0:502", "192.168.0.256:502",
                                 " 192.168.0.10:502"};
    for (const char* name : names) EXPECT_EQ(setUpTcpLink(name, &sock), PLC_FAILED) << name;
    EXPECT_EQ(created, 0);
    EXPECT_EQ(ErrorCapture::text, "");
}

TEST(TcpSetUp, EachFailingStepGivesItsMessageResultAndClose) {
    struct Case {
        FakeNet::Fault fault;
        PlcResult result;
        const char* error;
        int closed;
    };
    // The last column follows ownership: nothing is closed when create fails, as no socket exists
    // yet, and exactly one close follows a failure in connect or either time-out. On success the
    // socket stays open for the caller.
    const Case cases[] = {
        {FakeNet::NONE, PLC_OK, "", 0},
        {FakeNet::CREATE, PLC_FAILED, "ERROR: create socket failed, WSA code: 10024\n", 0},
        // A refused TCP_NODELAY is only reported; the link is still set up.
        {FakeNet::NODELAY, PLC_OK, "ERROR: setsockopt(TCP_NODELAY) failed, WSA code: 10022\n", 0},
        {FakeNet::CONNECT, PLC_FAILED, "ERROR: connect failed, WSA code: 10061\n", 1},
        {FakeNet::SEND_TIMEOUT, PLC_SYSTEM_ERROR, "ERROR: setsockopt(SO_SNDTIMEO) failed, WSA code: 10055\n", 1},
        {FakeNet::RECEIVE_TIMEOUT, PLC_SYSTEM_ERROR, "ERROR: setsockopt(SO_RCVTIMEO) failed, WSA code: 10022\n", 1},
    };
    for (const Case& c : cases) {
        PlatformOverride override;
        FakeNet::install(override, c.fault);
        ErrorCapture::install(override);
        PlatformSocket sock = PLATFORM_INVALID_SOCKET;
        EXPECT_EQ(setUpTcpLink("192.168.0.10:502", &sock), c.result) << c.fault;
        EXPECT_EQ(ErrorCapture::text, c.error) << c.fault;
        EXPECT_EQ(FakeNet::closed, c.closed) << c.fault;
        if (c.result == PLC_OK) {
            EXPECT_EQ(sock, FakeNet::kSocket);
            EXPECT_EQ(FakeNet::sendTimeout, static_cast<uint32_t>(kAnswerDeadlineMs));
            EXPECT_EQ(FakeNet::receiveTimeout, static_cast<uint32_t>(kAnswerDeadlineMs));
            // When TCP_NODELAY is refused the fake returns before recording the value, so noDelay
            // stays 0 although the set-up succeeds. Only the faultless case can expect 1.
            if (c.fault == FakeNet::NONE) {
                EXPECT_EQ(FakeNet::noDelay, 1);
            }
        } else {
            // The caller must not be left holding the number of a socket that was already closed.
            EXPECT_EQ(sock, PLATFORM_INVALID_SOCKET) << c.fault;
        }
    }
}

// ---------------------------------------------------------------- error mapping

TEST(ErrorMapping, EachKindReadsItsOwnCodeSource) {
    // Two separate sources, so a row can give each its own code and show which one mapLinkError
    // read for that kind of link.
    static int socketCode;
    static uint32_t systemCode;
    PlatformOverride override;
    override.ops().socketLastError = [] { return socketCode; };
    override.ops().lastSystemError = [] { return systemCode; };
    struct Case {
        // A plain integer, so that kinds outside the two LINK constants can be passed. The rows
        // with 2 and -1 give PLC_SYSTEM_ERROR even though their codes would mean a disconnect or a
        // time-out for a known kind.
        int32_t kind;
        int socketCode;
        uint32_t systemCode;
        PlcResult result;
    };
    // The other source always holds a code that would map differently.
    const Case cases[] = {
        {LINK_TCP, PLATFORM_WSAENETDOWN, 1460, PLC_DISCONNECTED},
        {LINK_TCP, PLATFORM_WSAENETUNREACH, 1460, PLC_DISCONNECTED},
        {LINK_TCP, PLATFORM_WSAECONNABORTED, 1460, PLC_DISCONNECTED},
        {LINK_TCP, PLATFORM_WSAECONNRESET, 1460, PLC_DISCONNECTED},
        {LINK_TCP, PLATFORM_WSAEHOSTUNREACH, 1460, PLC_DISCONNECTED},
        {LINK_TCP, PLATFORM_WSAETIMEDOUT, 31, PLC_TIMEOUT},
        {LINK_TCP, PLATFORM_WSAEWOULDBLOCK, 31, PLC_SYSTEM_ERROR},
        {LINK_TCP, PLATFORM_WSAENETRESET, 31, PLC_SYSTEM_ERROR},
        {LINK_TCP, 0, 31, PLC_SYSTEM_ERROR},
        {LINK_SERIAL, PLATFORM_WSAETIMEDOUT, PLATFORM_ERROR_GEN_FAILURE, PLC_DISCONNECTED},
        {LINK_SERIAL, PLATFORM_WSAETIMEDOUT, PLATFORM_ERROR_IO_DEVICE, PLC_DISCONNECTED},
        {LINK_SERIAL, PLATFORM_WSAETIMEDOUT, PLATFORM_ERROR_DEVICE_NOT_CONNECTED, PLC_DISCONNECTED},
        {LINK_SERIAL, PLATFORM_WSAECONNRESET, PLATFORM_ERROR_TIMEOUT, PLC_SYSTEM_ERROR},
        {LINK_SERIAL, PLATFORM_WSAECONNRESET, PLATFORM_ERROR_ACCESS_DENIED, PLC_SYSTEM_ERROR},
        {LINK_SERIAL, PLATFORM_WSAECONNRESET, 0, PLC_SYSTEM_ERROR},
        {2, PLATFORM_WSAECONNRESET, PLATFORM_ERROR_GEN_FAILURE, PLC_SYSTEM_ERROR},
        {-1, PLATFORM_WSAETIMEDOUT, PLATFORM_ERROR_IO_DEVICE, PLC_SYSTEM_ERROR},
    };
    for (const Case& c : cases) {
        socketCode = c.socketCode;
        systemCode = c.systemCode;
        EXPECT_EQ(mapLinkError(c.kind), c.result) << c.kind << " " << c.socketCode << " " << c.systemCode;
    }
}

// ---------------------------------------------------------------- hexadecimal text

TEST(HexText, DigitsBecomeBytes) {
    struct Case {
        std::string text;  // may hold a NUL
        // The most characters to read, not the length of the text. It may be larger: "12" with a
        // limit of 8 stops at the NUL and gives one byte.
        uint32_t limit;
        int result;
        std::vector<uint8_t> bytes;
    };
    // An odd number of digits is read as if a zero stood in front: "abc" gives 0A BC, and "1234"
    // cut to three gives 01 23. The text with a NUL is written as two literals because "\034" in
    // one would be read as a single octal escape, and its length 5 is given so that the string
    // keeps what follows the NUL.
    const Case cases[] = {
        {"0a1B", 4, 2, {0x0A, 0x1B}},
        {"abc", 3, 2, {0x0A, 0xBC}},
        {std::string("12\0"
                     "34",
                     5),
         8,
         1,
         {0x12}},
        {"12", 8, 1, {0x12}},
        {"0123456789abcdefABCDEF", 22, 11, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xAB, 0xCD, 0xEF}},
        {"1234", 3, 2, {0x01, 0x23}},  // the limit cuts the text
        {"f", 1, 1, {0x0F}},
        {"", 4, -1, {}},
        {"12", 0, -1, {}},
        {"0G", 2, -1, {}},
        {"G", 1, -1, {}},
        {"g12", 3, -1, {}},
        {"12 4", 4, -1, {0x12}},  // bytes before the bad pair stay written
        {"1-", 2, -1, {}},
    };
    for (const Case& c : cases) {
        uint8_t out[16];
        // The fill marks bytes that were not written. No row expects 0xEE, and 16 bytes leave room
        // past the longest result of 11.
        memset(out, 0xEE, sizeof out);
        EXPECT_EQ(hexTextToBytes(c.text.data(), c.limit, out), c.result) << c.text;
        for (size_t i = 0; i < c.bytes.size(); ++i) EXPECT_EQ(out[i], c.bytes[i]) << c.text << " byte " << i;
        // On success the result is the index of the first byte past the output. On failure it is
        // -1, so the expected bytes give the index instead: 1 for "12 4", where 0x12 was written
        // before the bad pair, and 0 for "0G".
        size_t untouched = c.result > 0 ? static_cast<size_t>(c.result) : c.bytes.size();
        EXPECT_EQ(out[untouched], 0xEE) << c.text << ": nothing written past the bytes";
    }
}

TEST(HexText, MissingTextOrOutputGivesMinusOne) {
    uint8_t out[4];
    EXPECT_EQ(hexTextToBytes(nullptr, 4, out), -1);
    EXPECT_EQ(hexTextToBytes("0102", 4, nullptr), -1);
}

TEST(HexFrame, WhiteSpaceIsRemovedAndTheRestMustBeAnEvenRunOfDigits) {
    struct Case {
        const char* text;
        PlcResult result;
        std::vector<uint8_t> bytes;
    };
    // White space goes before the digits are paired, so "0 1" is the single byte 01. Unlike
    // hexTextToBytes, an odd count is refused: "0 1 0" leaves three digits. A text with no digits
    // left is refused too.
    const Case cases[] = {
        {"01 05\t00 0A\r\n", PLC_OK, {0x01, 0x05, 0x00, 0x0A}},
        {" \t\n\v\f\r01\v\f05 \t\n\v\f\r", PLC_OK, {0x01, 0x05}},
        {"0000000000060105000AFF00", PLC_OK, {0, 0, 0, 0, 0, 6, 1, 5, 0, 0x0A, 0xFF, 0}},
        {"ab CD", PLC_OK, {0xAB, 0xCD}},
        {"0 1", PLC_OK, {0x01}},
        {"010", PLC_INVALID_ARGUMENT, {}},
        {"0 1 0", PLC_INVALID_ARGUMENT, {}},
        {"   ", PLC_INVALID_ARGUMENT, {}},
        {" \t\n\v\f\r", PLC_INVALID_ARGUMENT, {}},
        {"", PLC_INVALID_ARGUMENT, {}},
        {"01G5", PLC_INVALID_ARGUMENT, {}},
        {"01_5", PLC_INVALID_ARGUMENT, {}},
        {"0x01", PLC_INVALID_ARGUMENT, {}},
    };
    for (const Case& c : cases) {
        PlatformOverride override;
        HeapFaults::install(override);
        static int releases;
        releases = 0;
        // Null blocks are passed on but not counted, so releases can be compared directly with the
        // number of allocations.
        override.ops().release = [](void* block) {
            if (block) ++releases;
            platformDefaultOps().release(block);
        };
        HexFrame frame;
        ASSERT_EQ(parseHexFrame(c.text, &frame), c.result) << c.text;
        if (c.result == PLC_OK) {
            ASSERT_EQ(frame.length, static_cast<int>(c.bytes.size())) << c.text;
            // The bytes are copied out and compared here because releaseHexFrame below ends the
            // life of the buffer they are in.
            EXPECT_EQ(std::vector<uint8_t>(frame.bytes, frame.bytes + frame.length), c.bytes) << c.text;
            EXPECT_EQ(HeapFaults::allocations.load(), 2) << c.text;
            releaseHexFrame(&frame);
        } else {
            // releaseHexFrame is not called on this path, so the balance checked below holds only
            // if parseHexFrame gave back its own buffers before it returned.
            EXPECT_EQ(frame.bytes, nullptr) << c.text;
            EXPECT_EQ(frame.length, 0) << c.text;
        }
        // Every buffer taken is given back.
        EXPECT_EQ(releases, HeapFaults::allocations.load()) << c.text;
    }
}

TEST(HexFrame, AllocationFailuresGiveSystemErrorAndLeakNothing) {
    // A successful parse makes two allocations, so failing the first and then the second covers
    // each point where memory can run out.
    for (int failAt = 1; failAt <= 2; ++failAt) {
        PlatformOverride override;
        HeapFaults::install(override);
        HeapFaults::failAllocationAt = failAt;
        static int releases;
        releases = 0;
        override.ops().release = [](void* block) {
            if (block) ++releases;
            platformDefaultOps().release(block);
        };
        HexFrame frame;
        EXPECT_EQ(parseHexFrame("01 02", &frame), PLC_SYSTEM_ERROR) << failAt;
        // Only what was obtained before the failure can be given back: 0 blocks when the first
        // allocation fails, 1 when the second does.
        EXPECT_EQ(releases, failAt - 1) << failAt;
        EXPECT_EQ(frame.bytes, nullptr);
        EXPECT_EQ(frame.text, nullptr);
        // Both pointers are null by now, so the count must not move; a higher one would mean a
        // block was released twice.
        releaseHexFrame(&frame);  // harmless after a failure
        EXPECT_EQ(releases, failAt - 1) << failAt;
    }
}

TEST(HexFrame, MissingTextIsRefused) {
    HexFrame frame;
    EXPECT_EQ(parseHexFrame(nullptr, &frame), PLC_INVALID_ARGUMENT);
    EXPECT_EQ(frame.bytes, nullptr);
    EXPECT_EQ(parseHexFrame("01", nullptr), PLC_INVALID_ARGUMENT);
}

}  // namespace

namespace {

// Claims a full buffer on each call without writing to it, so the would-block result that normally
// ends a drain never comes.
int endlessStaleInput(PlatformSocket, void*, int length) { return length; }

}  // namespace

// Only the limit on reads can end this drain, so the total is that many full buffers. Without the
// limit the test would hang instead of failing. The replaced receive ignores its socket, so 7 need
// not be an open one.
TEST(Drain, APeerThatNeverStopsSendingCannotHoldTheExchange) {
    PlatformOverride override;
    override.ops().socketReceiveNoWait = endlessStaleInput;
    EXPECT_EQ(drainSocket(7), kDrainMaxReads * kDrainBufferSize);
}
