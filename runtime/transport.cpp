// Transport primitives shared by the families: clock, address texts, TCP
// set-up, drain, send, answer collection under the deadline, error mapping
// and hexadecimal text. Nothing here keeps state, and the exchange path
// allocates nothing.
#include "transport.h"

#include <ctype.h>
#include <string.h>

#include "console.h"

namespace {

const uint64_t kIntervalsBefore1970 = 116444736000000000ull;
const uint64_t kIntervalsPerSecond = 10000000ull;
const uint32_t kLargestPort = 65535;

// The host part of a TCP address text: every character up to the first ':'.
// false when it is empty, has no ':' after it, or does not fit the buffer.
bool splitHost(const char* address, char* host, const char** rest) {
    const char* colon = strchr(address, ':');
    if (!colon || colon == address) return false;
    size_t length = static_cast<size_t>(colon - address);
    if (length >= static_cast<size_t>(kHostTextSize)) return false;
    memcpy(host, address, length);
    host[length] = 0;
    *rest = colon + 1;
    return true;
}

// A decimal port as scanf's %d reads a number (leading white space, an
// optional sign, digits), but only 0..65535 is a port: no 16-bit wrap.
// What follows the digits is ignored.
bool parsePort(const char* text, uint16_t* port) {
    while (isspace(static_cast<unsigned char>(*text))) ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    if (!isdigit(static_cast<unsigned char>(*text))) return false;
    uint32_t value = 0;
    for (; isdigit(static_cast<unsigned char>(*text)); ++text) {
        value = value * 10 + static_cast<uint32_t>(*text - '0');
        if (value > kLargestPort) return false;
    }
    if (negative && value != 0) return false;
    *port = static_cast<uint16_t>(value);
    return true;
}

int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

int readClock(ClockReading* reading) {
    if (!reading) return -1;
    uint64_t t = platformOps().systemTimeAsFileTime() - kIntervalsBefore1970;
    reading->seconds = static_cast<int64_t>(t / kIntervalsPerSecond);
    reading->microseconds = static_cast<int32_t>((t % kIntervalsPerSecond) / 10);
    return 0;
}

int64_t readMilliseconds() {
    ClockReading reading;
    if (readClock(&reading) != 0) return -1;
    return reading.seconds * 1000 + reading.microseconds / 1000;
}

int64_t readDeadlineClock() { return platformOps().steadyClockMs(); }

bool answerTimeLeft(int64_t deadlineStart, uint32_t* waitMs) {
    int64_t elapsed = readDeadlineClock() - deadlineStart;
    if (elapsed > kAnswerDeadlineMs) return false;
    // Never wait past the deadline: at most the time left and 1 ms, so that
    // the next check finds it expired. A clock that went back waits no longer
    // than one whole deadline.
    int64_t left = elapsed < 0 ? kAnswerDeadlineMs : kAnswerDeadlineMs - elapsed;
    *waitMs = static_cast<uint32_t>(left + 1);
    return true;
}

bool isSerialAddress(const char* address) {
    return address && (address[0] == '/' || address[0] == 'C' || address[0] == 'c');
}

PlatformSocket connectTcp(const char* host, uint16_t port) {
    PlatformOps& ops = platformOps();
    if (!host) return PLATFORM_INVALID_SOCKET;
    uint32_t address = 0;
    // Dotted IPv4 only: no name is resolved, and no message for a name.
    if (ops.parseIPv4(host, &address) <= 0) return PLATFORM_INVALID_SOCKET;
    PlatformSocket sock = ops.socketCreateStream();
    if (sock == PLATFORM_INVALID_SOCKET) {
        writeErrorLine("create socket failed");
        return PLATFORM_INVALID_SOCKET;
    }
    if (ops.socketSetNoDelay(sock, 1) != 0) writeErrorLine("setsockopt(TCP_NODELAY) failed");
    if (ops.socketConnect(sock, address, port) != 0) {
        writeErrorLine("connect failed");
        ops.socketClose(sock);
        return PLATFORM_INVALID_SOCKET;
    }
    return sock;
}

PlcResult setUpTcpLink(const char* address, PlatformSocket* sock) {
    if (!address || !sock) return PLC_INVALID_ARGUMENT;
    char host[kHostTextSize];
    memset(host, 0, sizeof host);
    const char* rest = nullptr;
    uint16_t port = 0;
    if (!splitHost(address, host, &rest) || !parsePort(rest, &port)) return PLC_INVALID_ARGUMENT;

    PlatformSocket connected = connectTcp(host, port);
    if (connected == PLATFORM_INVALID_SOCKET) return PLC_FAILED;
    PlatformOps& ops = platformOps();
    if (ops.socketSetTimeout(connected, PLATFORM_SEND_TIMEOUT, kAnswerDeadlineMs) != 0) {
        writeErrorLine("setsockopt(SO_SNDTIMEO) failed");
        ops.socketClose(connected);
        return PLC_SYSTEM_ERROR;
    }
    if (ops.socketSetTimeout(connected, PLATFORM_RECEIVE_TIMEOUT, kAnswerDeadlineMs) != 0) {
        writeErrorLine("setsockopt(SO_RCVTIMEO) failed");
        ops.socketClose(connected);
        return PLC_SYSTEM_ERROR;
    }
    *sock = connected;
    return PLC_OK;
}

int drainSocket(PlatformSocket sock) {
    PlatformOps& ops = platformOps();
    uint8_t scratch[kDrainBufferSize];
    ops.socketSetBlocking(sock, 0);
    int total = 0;
    int received = 0;
    // A peer that never stops sending must not keep the exchange here: after
    // kDrainMaxReads full reads the drain ends as if nothing more had come.
    int reads = 0;
    while (reads < kDrainMaxReads &&
           (received = ops.socketReceiveNoWait(sock, scratch, static_cast<int>(sizeof scratch))) > 0) {
        total += received;
        ++reads;
    }
    bool budgetSpent = reads == kDrainMaxReads;
    // The mode switch must not hide why the last receive ended.
    int error = budgetSpent ? PLATFORM_WSAEWOULDBLOCK : received < 0 ? ops.socketLastError() : 0;
    ops.socketSetBlocking(sock, 1);
    if (!budgetSpent && received == 0) return -1;
    ops.setSocketLastError(error);
    return error == PLATFORM_WSAEWOULDBLOCK ? total : -1;
}

int sendRequest(PlatformSocket sock, const uint8_t* request, int length) {
    if (!request || length <= 0) return -1;
    PlatformOps& ops = platformOps();
    for (;;) {
        int sent = ops.socketSend(sock, request, length);
        if (sent >= 0) return sent;
        if (ops.socketLastError() == PLATFORM_WSAEINTR) continue;
        writeErrorLine("send failed");
        return -1;
    }
}

namespace {

// Ends of a receive of an answer after which the answer is still awaited:
// the time-out (the deadline decides) and a socket left non-blocking (the
// readiness wait takes over).
bool waitEnded(int error) { return error == PLATFORM_WSAETIMEDOUT || error == PLATFORM_WSAEWOULDBLOCK; }

// receiveSome; for an answer (`inAnswer`) a socket left non-blocking is not
// reported. A time-out is: the exchange waits past it, but its line says so.
int receiveReporting(PlatformSocket sock, uint8_t* position, int wanted, bool inAnswer) {
    if (!position || wanted <= 0) return -1;
    PlatformOps& ops = platformOps();
    for (;;) {
        int received = ops.socketReceive(sock, position, wanted);
        if (received >= 0) return received;
        int error = ops.socketLastError();
        if (error == PLATFORM_WSAEINTR) continue;
        if (!inAnswer || error != PLATFORM_WSAEWOULDBLOCK) writeErrorLine("recv failed");
        return -1;
    }
}

}  // namespace

int receiveSome(PlatformSocket sock, uint8_t* position, int wanted) {
    return receiveReporting(sock, position, wanted, false);
}

PlcResult collectAnswer(PlatformSocket sock, uint8_t* answer, int offset, int wanted, int64_t deadlineStart,
                        int* received) {
    return collectAnswerUpTo(sock, answer, offset, wanted, wanted, deadlineStart, received);
}

PlcResult collectAnswerUpTo(PlatformSocket sock, uint8_t* answer, int offset, int wanted, int capacity,
                            int64_t deadlineStart, int* received) {
    if (capacity < wanted) capacity = wanted;
    int ignored = 0;
    if (!received) received = &ignored;
    if (!answer || offset < 0) return PLC_SYSTEM_ERROR;
    PlatformOps& ops = platformOps();
    int position = offset;
    int stillWanted = wanted;
    // The first receive of an answer needs no readiness wait: the deadline
    // starts after the send and the socket's receive time-out is as long, so
    // a blocking receive cannot end later than the deadline allows.
    bool waitFirst = *received > 0;
    while (stillWanted > 0) {
        uint32_t waitMs = 0;
        if (!answerTimeLeft(deadlineStart, &waitMs)) {
            drainSocket(sock);
            return PLC_TIMEOUT;
        }
        if (waitFirst) {
            int ready = ops.socketWaitReadable(sock, waitMs);
            if (ready == 0) continue;
            if (ready < 0) {
                if (ops.socketLastError() == PLATFORM_WSAEINTR) continue;
                // A receive now could block past the deadline.
                return mapLinkError(LINK_TCP);
            }
        }
        waitFirst = true;

        int count = receiveReporting(sock, answer + position, capacity - (position - offset), true);
        if (count > 0) {
            *received += count;
            position += count;
            stillWanted -= count;
            continue;
        }
        if (count == 0) return PLC_DISCONNECTED;
        if (waitEnded(ops.socketLastError())) continue;
        return mapLinkError(LINK_TCP);
    }
    return PLC_OK;
}

PlcResult drainAndSend(PlatformSocket sock, const uint8_t* request, int length) {
    drainSocket(sock);  // its result does not matter: the request goes out either way
    if (sendRequest(sock, request, length) != length) return mapLinkError(LINK_TCP);
    return PLC_OK;
}

PlcResult exchangeOverTcp(PlatformSocket sock, const uint8_t* request, int length, uint8_t* answer, int wanted,
                          int capacity, int* received) {
    *received = 0;
    PlcResult result = drainAndSend(sock, request, length);
    if (result != PLC_OK) return result;
    return collectAnswerUpTo(sock, answer, 0, wanted, capacity, readDeadlineClock(), received);
}

PlcResult mapLinkError(int32_t kind) {
    if (kind == LINK_SERIAL) {
        switch (platformOps().lastSystemError()) {
            case PLATFORM_ERROR_GEN_FAILURE:
            case PLATFORM_ERROR_IO_DEVICE:
            case PLATFORM_ERROR_DEVICE_NOT_CONNECTED:
                return PLC_DISCONNECTED;
            default:
                return PLC_SYSTEM_ERROR;
        }
    }
    if (kind == LINK_TCP) {
        switch (platformOps().socketLastError()) {
            case PLATFORM_WSAENETDOWN:
            case PLATFORM_WSAENETUNREACH:
            case PLATFORM_WSAECONNABORTED:
            case PLATFORM_WSAECONNRESET:
            case PLATFORM_WSAEHOSTUNREACH:
            // Only a close of the link on another thread shuts its socket down.
            case PLATFORM_WSAESHUTDOWN:
                return PLC_DISCONNECTED;
            case PLATFORM_WSAETIMEDOUT:
                return PLC_TIMEOUT;
            default:
                return PLC_SYSTEM_ERROR;
        }
    }
    return PLC_SYSTEM_ERROR;
}

int hexTextToBytes(const char* text, uint32_t limit, uint8_t* out) {
    if (!text || !out) return -1;
    uint32_t n = 0;
    while (n < limit && text[n] != 0) ++n;
    if (n == 0) return -1;
    uint32_t in = 0;
    int written = 0;
    if (n % 2 == 1) {
        int value = digitValue(text[0]);
        if (value < 0) return -1;
        out[written++] = static_cast<uint8_t>(value);
        in = 1;
    }
    for (; in < n; in += 2) {
        int high = digitValue(text[in]);
        int low = digitValue(text[in + 1]);
        if (high < 0 || low < 0) return -1;
        out[written++] = static_cast<uint8_t>((high << 4) | low);
    }
    return written;
}

PlcResult parseHexFrame(const char* text, HexFrame* frame) {
    if (!frame) return PLC_INVALID_ARGUMENT;
    frame->text = nullptr;
    frame->bytes = nullptr;
    frame->length = 0;
    if (!text) return PLC_INVALID_ARGUMENT;
    PlatformOps& ops = platformOps();
    size_t size = strlen(text);
    char* copy = static_cast<char*>(ops.allocate(size + 1));
    if (!copy) return PLC_SYSTEM_ERROR;
    size_t kept = 0;
    for (size_t i = 0; i < size; ++i) {
        if (!isspace(static_cast<unsigned char>(text[i]))) copy[kept++] = text[i];
    }
    copy[kept] = 0;
    frame->text = copy;
    if (kept == 0 || kept % 2 != 0 || kept > 0xFFFFFFFEu) {
        releaseHexFrame(frame);
        return PLC_INVALID_ARGUMENT;
    }
    frame->bytes = static_cast<uint8_t*>(ops.allocate(kept / 2));
    if (!frame->bytes) {
        releaseHexFrame(frame);
        return PLC_SYSTEM_ERROR;
    }
    int length = hexTextToBytes(copy, static_cast<uint32_t>(kept), frame->bytes);
    if (length < 0) {
        releaseHexFrame(frame);
        return PLC_INVALID_ARGUMENT;
    }
    frame->length = length;
    return PLC_OK;
}

void releaseHexFrame(HexFrame* frame) {
    if (!frame) return;
    if (frame->bytes) platformOps().release(frame->bytes);
    if (frame->text) platformOps().release(frame->text);
    frame->bytes = nullptr;
    frame->text = nullptr;
    frame->length = 0;
}
