// The TCP exchange the families share: set-up, drain, send, answer
// collection under the deadline and error mapping. Nothing here keeps state,
// and the exchange path allocates nothing.
#include "transport.h"

#include <string.h>

#include "console.h"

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
    uint16_t port = 0;
    if (!parseTcpAddress(address, host, &port)) return PLC_INVALID_ARGUMENT;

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
    int error = budgetSpent ? PLATFORM_WSAEWOULDBLOCK : received < 0 ? ops.socketLastError() : 0;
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

// Ends of a receive of an answer after which the answer is still awaited, and
// that are no failure of it: a time-out before the deadline (the POSIX backend
// asks Linux to end a blocking receive early, see receiveTimeoutForKernel) and
// a socket left non-blocking. Only the deadline fails the receive.
bool waitEnded(int error) { return error == PLATFORM_WSAETIMEDOUT || error == PLATFORM_WSAEWOULDBLOCK; }

// receiveSome; for an answer (`inAnswer`) the ends above are not reported.
int receiveReporting(PlatformSocket sock, uint8_t* position, int wanted, bool inAnswer) {
    if (!position || wanted <= 0) return -1;
    PlatformOps& ops = platformOps();
    for (;;) {
        int received = ops.socketReceive(sock, position, wanted);
        if (received >= 0) return received;
        int error = ops.socketLastError();
        if (error == PLATFORM_WSAEINTR) continue;
        if (!inAnswer || !waitEnded(error)) writeErrorLine("recv failed");
        return -1;
    }
}

// The deadline passed before the answer was complete: the receive has timed
// out, whatever had come, and says so once, as a blocking receive would.
PlcResult answerTimedOut(PlatformSocket sock) {
    platformOps().setSocketLastError(PLATFORM_WSAETIMEDOUT);
    writeErrorLine("recv failed");
    drainSocket(sock);
    return PLC_TIMEOUT;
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
        if (!answerTimeLeft(deadlineStart, &waitMs)) return answerTimedOut(sock);
        if (waitFirst) {
            int ready = ops.socketWaitReadable(sock, waitMs);
            if (ready == 0) continue;
            if (ready < 0) {
                if (ops.socketLastError() == PLATFORM_WSAEINTR) continue;
                // The wait is this receive's, so its failure is the receive's;
                // a receive now could block past the deadline.
                writeErrorLine("recv failed");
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
