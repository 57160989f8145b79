// The in-memory wire behind the platform table. Single-threaded: each fuzz
// run drives the library from one thread. Using a socket or port that is not
// open (after its close, or a second close) is a finding, since on a real
// system the number may already name someone else's descriptor.
#include "fake_wire.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <set>

#include "platform/platform.h"

namespace fuzzwire {

namespace {

// The 100-nanosecond intervals from 1601-01-01, where Windows file times start, to 1970-01-01:
// 11644473600 seconds times 10000000.
const uint64_t kIntervalsBefore1970 = 116444736000000000ull;
const int64_t kStartMs = 1709294400000;  // 2024-03-01 12:00:00 UTC
const int64_t kTrickleStepMs = 1000;
const PlatformSocket kFirstSocket = 5;
const uintptr_t kFirstPort = 0x1000;

// The whole state of one run, shared by all sockets and ports: there is a single queue of incoming
// bytes, not one per descriptor. An answer waits in `armed` until a request goes out whole, then
// its bytes join `pending` and its end mode and chunk size take effect.
struct Wire {
    std::deque<uint8_t> pending;
    Answer armed;
    // True from armAnswer until the next send or write, which uses the answer up even when it
    // fails.
    bool hasArmed = false;
    EndMode end = END_CLOSE;
    int chunk = 0;
    // True means that the next receive under END_INTERRUPTED fails; the flag flips on each such
    // receive.
    bool interruptNext = true;
    std::vector<uint8_t> request;
    size_t sends = 0;
    size_t logLines = 0;
    std::set<PlatformSocket> sockets;
    std::set<uintptr_t> ports;
    // Moves only when a fake read, receive or wait adds to it, so the timing of a run depends on
    // its input and not on the machine.
    int64_t clockMs = kStartMs;
    int socketError = 0;
    uint32_t systemError = 0;
    uint32_t connectAddress = 0;
    uint16_t connectPort = 0;
    bool connected = false;
    std::string serialName;
    int32_t baudRate = 0;
    // The receive and read time-outs the library set on the socket and the port.
    int64_t receiveTimeoutMs = 0;
    // Zero until the library sets it; a silent read then takes no time on the clock.
    int64_t readTimeoutMs = 0;
};

Wire wire;
// Its address is the handle given for each opened file; nothing is stored in it.
int dummyFile;

// Returns only for an open socket, since fail() aborts. Callers can therefore go on without
// testing a result.
void checkSocket(PlatformSocket sock, const char* use) {
    if (!wire.sockets.count(sock)) fail("socket not open", use);
}

void checkPort(PlatformHandle port, const char* use) {
    if (!wire.ports.count(reinterpret_cast<uintptr_t>(port))) fail("serial port not open", use);
}

// Moves up to `length` pending bytes out; TRICKLE hands out one per second.
int serve(void* buffer, size_t length) {
    // The smallest limit wins: with 10 bytes pending, 8 asked for and a chunk of 3, the caller
    // gets 3. A chunk of 0 sets no limit. Callers make sure that something is pending, so the
    // result is at least 1 and cannot be mistaken for a close.
    size_t n = std::min(length, wire.pending.size());
    if (wire.chunk > 0) n = std::min(n, static_cast<size_t>(wire.chunk));
    if (wire.end == END_TRICKLE) {
        n = std::min<size_t>(n, 1);
        // The second passes even though a byte arrives, so a deadline over the whole answer can
        // expire while bytes are still coming in.
        wire.clockMs += kTrickleStepMs;
    }
    uint8_t* out = static_cast<uint8_t*>(buffer);
    for (size_t i = 0; i < n; ++i) {
        out[i] = wire.pending.front();
        wire.pending.pop_front();
    }
    return static_cast<int>(n);
}

// A request went out whole: the armed answer is on its way.
void deliverArmed() {
    // With nothing armed, the end mode and chunk size of the previous answer stay in force.
    if (!wire.hasArmed) return;
    // Appended rather than assigned: bytes left over from an earlier answer stay in front and are
    // read first unless the library drains them.
    wire.pending.insert(wire.pending.end(), wire.armed.bytes.begin(), wire.armed.bytes.end());
    wire.end = wire.armed.end;
    wire.chunk = wire.armed.chunk;
    wire.interruptNext = true;
}

// Only looks at the armed mode. The caller clears hasArmed afterwards, because deliverArmed still
// has to find it set.
SendMode takeSendMode() {
    SendMode mode = wire.hasArmed ? wire.armed.send : SEND_WHOLE;
    return mode;
}

void noteRequest(const void* data, size_t length) {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    wire.request.assign(bytes, bytes + length);
    ++wire.sends;
}

// ---- clock, console, files ----

// One thread drives the library, so a wait for another thread's work ends at
// once or never; a never shows as a hang of the run.
void fakeSleep(uint32_t) {}

// One millisecond is 10000 intervals of 100 nanoseconds. The same clock feeds fakeSteadyClockMs,
// so time stamps and deadlines move together.
uint64_t fakeFileTime() { return kIntervalsBefore1970 + static_cast<uint64_t>(wire.clockMs) * 10000ull; }
int64_t fakeSteadyClockMs() { return wire.clockMs; }
// The log may write several lines in one call.
void fakeConsoleWrite(const char* text) {
    // Counts newlines, not calls: "a\nb\n" adds 2, and text without a newline adds nothing.
    for (const char* c = text; *c; ++c) wire.logLines += *c == '\n';
}
void fakeConsoleFlush() {}
void fakeErrorWrite(const char*) {}
// Every path passes for an existing directory, so no directory has to be on disk.
uint32_t fakeFileAttributes(const char*) { return PLATFORM_FILE_ATTRIBUTE_DIRECTORY; }
char* fakeFullPath(const char* path, int* errnoOut) {
    size_t size = strlen(path) + 1;
    // Comes from the table's own allocate entry, which install() does not replace. The copy
    // belongs to the caller, and its size includes the NUL.
    char* copy = static_cast<char*>(platformOps().allocate(size));
    if (!copy) {
        *errnoOut = PLATFORM_ENOENT;
        return nullptr;
    }
    memcpy(copy, path, size);
    return copy;
}
int fakeMakeDirectory(const char*) { return 0; }
PlatformFile fakeFileOpen(const char*) { return &dummyFile; }
int fakeFileWrite(PlatformFile, const char*) { return 0; }
int fakeFileFlush(PlatformFile) { return 0; }
int fakeFileClose(PlatformFile) { return 0; }

// ---- sockets ----

int fakeSocketLastError() { return wire.socketError; }
void fakeSetSocketLastError(int code) { wire.socketError = code; }

PlatformSocket fakeSocketCreate() {
    // Takes the lowest free number from 5 up, so a closed number is given out again: with 5 and 6
    // open, closing 5 makes the next socket 5.
    PlatformSocket sock = kFirstSocket;
    while (wire.sockets.count(sock)) ++sock;
    wire.sockets.insert(sock);
    return sock;
}

int fakeSetNoDelay(PlatformSocket sock, int) {
    checkSocket(sock, "TCP_NODELAY");
    return 0;
}

int fakeSetTimeout(PlatformSocket sock, PlatformSocketTimeout which, uint32_t ms) {
    checkSocket(sock, "time-out option");
    // Only the receive time-out is kept, because fakeReceive advances the clock by it. A fake send
    // takes no time, so the other kind has no effect.
    if (which == PLATFORM_RECEIVE_TIMEOUT) wire.receiveTimeoutMs = ms;
    return 0;
}

int fakeConnect(PlatformSocket sock, uint32_t address, uint16_t port) {
    checkSocket(sock, "connect");
    // Connecting succeeds for any address. The target is kept so that a harness can compare it
    // with the text it passed in.
    wire.connectAddress = address;
    wire.connectPort = port;
    wire.connected = true;
    return 0;
}

int fakeSocketClose(PlatformSocket sock) {
    // erase gives the number of entries removed, so a second close of the same socket gives 0 and
    // is reported.
    if (!wire.sockets.erase(sock)) fail("socket closed that is not open");
    return 0;
}

int fakeShutdown(PlatformSocket sock) {
    checkSocket(sock, "shutdown");
    return 0;
}

int fakeSend(PlatformSocket sock, const void* data, int length) {
    checkSocket(sock, "send");
    if (!data || length <= 0) fail("send of nothing");
    // Recorded before the mode is applied, so short and failed sends also count and show up in
    // lastRequest().
    noteRequest(data, static_cast<size_t>(length));
    SendMode mode = takeSendMode();
    int result = length;
    switch (mode) {
        case SEND_WHOLE:
            deliverArmed();
            break;
        case SEND_SHORT:
            // The peer has not received the whole request, so no answer is delivered. A one-byte
            // request gives 0 here.
            result = length - 1;
            break;
        case SEND_FAIL_A:
            wire.socketError = PLATFORM_WSAETIMEDOUT;
            result = -1;
            break;
        case SEND_FAIL_B:
            wire.socketError = PLATFORM_WSAECONNRESET;
            result = -1;
            break;
    }
    // An answer serves one request, whatever became of it. A repeated send without a new armAnswer
    // goes out whole but brings no new bytes.
    wire.hasArmed = false;
    return result;
}

int fakeReceive(PlatformSocket sock, void* buffer, int length) {
    checkSocket(sock, "receive");
    if (!buffer || length <= 0) fail("receive into nothing");
    if (wire.end == END_INTERRUPTED) {
        // The flag starts true, so the first receive after an answer is interrupted, the second
        // goes through, the third is interrupted again. A caller that retries after WSAEINTR gets
        // on.
        wire.interruptNext = !wire.interruptNext;
        if (!wire.interruptNext) {
            wire.socketError = PLATFORM_WSAEINTR;
            return -1;
        }
    }
    // The end mode shows only after the last pending byte, so a partial answer is read before the
    // reset, close or time-out behind it.
    if (!wire.pending.empty()) return serve(buffer, static_cast<size_t>(length));
    switch (wire.end) {
        case END_CLOSE:
        case END_INTERRUPTED:
            return 0;
        case END_RESET:
            wire.socketError = PLATFORM_WSAECONNRESET;
            return -1;
        case END_ERROR:
            wire.socketError = PLATFORM_WSAENOTCONN;
            return -1;
        case END_WAIT_FAILS:
            wire.socketError = PLATFORM_WSAENOTSOCK;
            return -1;
        case END_SILENT:
        case END_RECEIVE_TIMEOUT:
        case END_TRICKLE:
            // The wait is charged to the clock at once. Without this step a caller that retries
            // until a deadline would never reach it.
            wire.clockMs += wire.receiveTimeoutMs;
            wire.socketError = PLATFORM_WSAETIMEDOUT;
            return -1;
    }
    return 0;
}

int fakeReceiveNoWait(PlatformSocket sock, void* buffer, int length) {
    checkSocket(sock, "drain");
    if (!buffer || length <= 0) fail("drain into nothing");
    if (!wire.pending.empty()) {
        // Chunk size and trickle do not apply here: a drain takes all that fits its buffer and
        // leaves the clock alone.
        size_t n = std::min(static_cast<size_t>(length), wire.pending.size());
        for (size_t i = 0; i < n; ++i) {
            static_cast<uint8_t*>(buffer)[i] = wire.pending.front();
            wire.pending.pop_front();
        }
        return static_cast<int>(n);
    }
    // With nothing pending, the end mode of the last delivered answer decides, or END_CLOSE before
    // the first: 0 for a close, an error for a reset, otherwise "would block", which tells the
    // drain that the line is quiet.
    if (wire.end == END_CLOSE || wire.end == END_INTERRUPTED) return 0;
    if (wire.end == END_RESET) {
        wire.socketError = PLATFORM_WSAECONNRESET;
        return -1;
    }
    wire.socketError = PLATFORM_WSAEWOULDBLOCK;
    return -1;
}

int fakeWaitReadable(PlatformSocket sock, uint32_t timeoutMs) {
    checkSocket(sock, "wait");
    // Pending bytes make the socket readable at once in every mode, so a failing wait shows only
    // after the answer's bytes are used up.
    if (!wire.pending.empty()) return 1;
    switch (wire.end) {
        case END_SILENT:
        case END_TRICKLE:
            // The whole time-out passes in one step, so the caller's deadline arithmetic sees a
            // wait that ran out.
            wire.clockMs += timeoutMs;
            return 0;
        case END_WAIT_FAILS:
            wire.socketError = PLATFORM_WSAEINVAL;
            return -1;
        // A close, a reset or an error also counts as readable, as with select(), and the next
        // receive reports it. END_RECEIVE_TIMEOUT belongs here too: the wait promises data, then
        // the receive itself times out, which END_SILENT does not reach after a wait.
        default:
            return 1;
    }
}

// ---- serial ports ----

uint32_t fakeLastSystemError() { return wire.systemError; }
void fakeSetLastSystemError(uint32_t code) { wire.systemError = code; }

PlatformHandle fakeSerialOpen(const char* name) {
    if (!name) fail("serial open without a name");
    wire.serialName = name;
    // The handle is a number used as a key in the set of open ports; it is not dereferenced.
    uintptr_t port = kFirstPort;
    while (wire.ports.count(port)) ++port;
    wire.ports.insert(port);
    return reinterpret_cast<PlatformHandle>(port);
}

int fakeSerialQueues(PlatformHandle port, uint32_t, uint32_t) {
    checkPort(port, "queues");
    return 1;
}

int fakeSerialPurge(PlatformHandle port, uint32_t flags) {
    checkPort(port, "purge");
    // Drops the bytes that have arrived but were not read. The other flags change nothing, since a
    // fake write finishes within its call and leaves nothing queued.
    if (flags & PLATFORM_PURGE_RXCLEAR) wire.pending.clear();
    return 1;
}

int fakeSerialLine(PlatformHandle port, int32_t baudRate) {
    checkPort(port, "line settings");
    wire.baudRate = baudRate;
    return 1;
}

int fakeSerialTimeouts(PlatformHandle port, uint32_t readMs) {
    checkPort(port, "port time-outs");
    wire.readTimeoutMs = readMs;
    return 1;
}

int fakeSerialWrite(PlatformHandle port, const void* data, uint32_t length, uint32_t* written) {
    checkPort(port, "write");
    if (!data || length == 0 || !written) fail("write of nothing");
    noteRequest(data, length);
    SendMode mode = takeSendMode();
    int ok = 1;
    *written = length;
    // A short write still returns success, so only the count reveals it: 11 bytes asked for, 10
    // written. The two failures return 0 with a count of 0 and differ in their error code.
    switch (mode) {
        case SEND_WHOLE:
            deliverArmed();
            break;
        case SEND_SHORT:
            *written = length - 1;
            break;
        case SEND_FAIL_A:
            *written = 0;
            wire.systemError = PLATFORM_ERROR_GEN_FAILURE;
            ok = 0;
            break;
        case SEND_FAIL_B:
            *written = 0;
            wire.systemError = PLATFORM_ERROR_ACCESS_DENIED;
            ok = 0;
            break;
    }
    wire.hasArmed = false;
    return ok;
}

int fakeSerialRead(PlatformHandle port, void* buffer, uint32_t length, uint32_t* read, uint32_t maxWaitMs) {
    checkPort(port, "read");
    if (!buffer || length == 0 || !read) fail("read into nothing");
    *read = 0;
    // The shorter limit ends the read: a maximum wait of 300 against a port time-out of 1000 moves
    // the clock by 300.
    int64_t wait = std::min<int64_t>(maxWaitMs, wire.readTimeoutMs);
    if (!wire.pending.empty()) {
        *read = static_cast<uint32_t>(serve(buffer, length));
        // A read that ends by its time-out still reports what it got.
        if (wire.end == END_RECEIVE_TIMEOUT) {
            wire.systemError = PLATFORM_ERROR_TIMEOUT;
            return 0;
        }
        return 1;
    }
    switch (wire.end) {
        // A serial line has no orderly close, so END_CLOSE behaves like silence here.
        case END_CLOSE:
        case END_SILENT:
        case END_TRICKLE:
            wire.clockMs += wait;
            wire.systemError = PLATFORM_ERROR_TIMEOUT;
            return 0;
        case END_RECEIVE_TIMEOUT:
            // Takes the port's full time-out even when maxWaitMs is shorter, so the clock can pass
            // the wait the caller asked for.
            wire.clockMs += wire.readTimeoutMs;
            wire.systemError = PLATFORM_ERROR_TIMEOUT;
            return 0;
        case END_RESET:
            wire.systemError = PLATFORM_ERROR_IO_DEVICE;
            return 0;
        case END_ERROR:
            wire.systemError = PLATFORM_ERROR_ACCESS_DENIED;
            return 0;
        // Unlike a socket receive, this does not alternate: pending bytes are served without
        // interruption, and each read after them is aborted.
        case END_INTERRUPTED:
            wire.systemError = PLATFORM_ERROR_OPERATION_ABORTED;
            return 0;
        case END_WAIT_FAILS:
            // Success with zero bytes. The clock still moves, so a caller that reads again until
            // its deadline comes to an end.
            wire.clockMs += wait;
            return 1;
    }
    return 0;
}

int fakeSerialCancel(PlatformHandle port) {
    checkPort(port, "cancel");
    return 1;
}

int fakeSerialClose(PlatformHandle port) {
    if (!wire.ports.erase(reinterpret_cast<uintptr_t>(port))) fail("serial port closed that is not open");
    return 1;
}

}  // namespace

// For example, 01 02 8B 02 AA BB is operation 1 with argument 2. Mode 8B is binary 10 001 011:
// SEND_FAIL_A, END_SILENT and chunks of 3. The answer is the two bytes AA BB.
std::vector<Step> readSteps(const uint8_t* data, size_t size) {
    std::vector<Step> steps;
    size_t at = 0;
    while (at < size) {
        Step step;
        // Each pass consumes at least this byte, so the loop ends. Fields for which the input has
        // no byte left count as 0.
        step.op = data[at++];
        if (at < size) step.arg = data[at++];
        uint8_t mode = at < size ? data[at++] : 0;
        // 255 says that a second byte follows: answers longer than any answer buffer.
        size_t length = at < size ? data[at++] : 0;
        // 255 followed by 10 gives 265, and 255 followed by 0 gives exactly 255.
        if (length == 255 && at < size) length += data[at++];
        // A length beyond the input is cut to what is left, so the copy stays inside the data and
        // any input can be parsed.
        length = std::min(length, size - at);
        step.answer.bytes.assign(data + at, data + at + length);
        at += length;
        step.answer.chunk = mode & 0x07;
        // Three bits give 0 to 7 and two bits 0 to 3, exactly the values of EndMode and SendMode,
        // so neither cast can yield an unnamed mode.
        step.answer.end = static_cast<EndMode>((mode >> 3) & 0x07);
        step.answer.send = static_cast<SendMode>((mode >> 6) & 0x03);
        steps.push_back(step);
    }
    return steps;
}

void install() {
    // A reference to the table that the library itself reads. Entries not assigned below, such as
    // allocate, keep their previous functions.
    PlatformOps& ops = platformOps();
    ops.systemTimeAsFileTime = fakeFileTime;
    ops.steadyClockMs = fakeSteadyClockMs;
    ops.sleepMs = fakeSleep;
    ops.consoleWrite = fakeConsoleWrite;
    ops.consoleFlush = fakeConsoleFlush;
    ops.errorWrite = fakeErrorWrite;
    ops.fileAttributes = fakeFileAttributes;
    ops.fullPath = fakeFullPath;
    ops.makeDirectory = fakeMakeDirectory;
    ops.fileOpenAppend = fakeFileOpen;
    ops.fileWrite = fakeFileWrite;
    ops.fileFlush = fakeFileFlush;
    ops.fileClose = fakeFileClose;

    ops.socketLastError = fakeSocketLastError;
    ops.setSocketLastError = fakeSetSocketLastError;
    ops.socketCreateStream = fakeSocketCreate;
    ops.socketSetNoDelay = fakeSetNoDelay;
    ops.socketSetTimeout = fakeSetTimeout;
    ops.socketConnect = fakeConnect;
    ops.socketClose = fakeSocketClose;
    ops.socketShutdown = fakeShutdown;
    ops.socketSend = fakeSend;
    ops.socketReceive = fakeReceive;
    ops.socketReceiveNoWait = fakeReceiveNoWait;
    ops.socketWaitReadable = fakeWaitReadable;

    ops.serialOpen = fakeSerialOpen;
    ops.serialSetupQueues = fakeSerialQueues;
    ops.serialPurge = fakeSerialPurge;
    ops.serialSetLine = fakeSerialLine;
    ops.serialSetTimeouts = fakeSerialTimeouts;
    ops.serialWrite = fakeSerialWrite;
    ops.serialRead = fakeSerialRead;
    ops.serialCancelIo = fakeSerialCancel;
    ops.serialClose = fakeSerialClose;
    ops.lastSystemError = fakeLastSystemError;
    ops.setLastSystemError = fakeSetLastSystemError;
}

void beginRun() {
    // Both checks come before the reset, which would otherwise forget the open descriptors and
    // hide the leak.
    if (!wire.sockets.empty()) fail("a socket was left open by the previous run");
    if (!wire.ports.empty()) fail("a serial port was left open by the previous run");
    // Clock, counters, time-outs and queue return to their initial values, so a run does not
    // depend on the ones before it.
    wire = Wire();
}

// Replaces an answer that is still waiting. Bytes already pending and the current end mode stay
// until the next request goes out whole.
void armAnswer(const Answer& answer) {
    wire.armed = answer;
    wire.hasArmed = true;
}

// Counts socket sends and serial writes together.
size_t sendCount() { return wire.sends; }
// Refers to the live buffer, which the next send overwrites and beginRun() empties; copy it to
// compare two requests.
const std::vector<uint8_t>& lastRequest() { return wire.request; }
size_t logLineCount() { return wire.logLines; }
int openSockets() { return static_cast<int>(wire.sockets.size()); }
int openPorts() { return static_cast<int>(wire.ports.size()); }
uint32_t lastConnectAddress() { return wire.connectAddress; }
uint16_t lastConnectPort() { return wire.connectPort; }
bool connected() { return wire.connected; }
const std::string& lastSerialName() { return wire.serialName; }
int32_t lastBaudRate() { return wire.baudRate; }
int64_t nowMs() { return wire.clockMs; }

// Prints, for example, "FINDING: socket not open: send"; the colon is left out without a detail.
// The flush comes first because abort() need not write out buffered text.
void fail(const char* what, const std::string& detail) {
    fprintf(stderr, "FINDING: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
    fflush(stderr);
    abort();
}

// Within 0 to 15 this rejects 8 and 10 to 13. Negative values and those above 15 are rejected too,
// so a new result code has to be added here.
bool isDocumented(int32_t result) {
    switch (result) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 4:
        case 5:
        case 6:
        case 7:
        case 9:
        case 14:
        case 15:
            return true;
        default:
            return false;
    }
}

}  // namespace fuzzwire
