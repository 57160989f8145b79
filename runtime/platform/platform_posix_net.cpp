// Sockets of the posix backend. Failures are reported with Winsock's numbers,
// translated from errno in one place, so the core behaves as on Windows.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "platform_backend.h"

namespace {

// Per thread, as WSAGetLastError is.
ThreadValue<int> lastSocketError;

// The whole errno to Winsock translation. A blocking call that ran into its
// SO_RCVTIMEO/SO_SNDTIMEO reports EAGAIN on Linux; Winsock calls that
// "timed out", while on a call that must not block it means "would block".
int winsockErrorOf(int err, bool blockingCall) {
    switch (err) {
        case 0:
            return 0;
        case EINTR:
            return PLATFORM_WSAEINTR;
        case EBADF:
            return PLATFORM_WSAEBADF;
        case EACCES:
        case EPERM:
            return PLATFORM_WSAEACCES;
        case EFAULT:
            return PLATFORM_WSAEFAULT;
        case EINVAL:
            return PLATFORM_WSAEINVAL;
        case EMFILE:
        case ENFILE:
            return PLATFORM_WSAEMFILE;
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
        case EAGAIN:
            return blockingCall ? PLATFORM_WSAETIMEDOUT : PLATFORM_WSAEWOULDBLOCK;
        case EINPROGRESS:
        case EALREADY:
            return PLATFORM_WSAEINPROGRESS;
        case ENOTSOCK:
            return PLATFORM_WSAENOTSOCK;
        case EMSGSIZE:
            return PLATFORM_WSAEMSGSIZE;
        case EAFNOSUPPORT:
            return PLATFORM_WSAEAFNOSUPPORT;
        case EADDRINUSE:
            return PLATFORM_WSAEADDRINUSE;
        case EADDRNOTAVAIL:
            return PLATFORM_WSAEADDRNOTAVAIL;
        case ENETDOWN:
            return PLATFORM_WSAENETDOWN;
        case ENETUNREACH:
            return PLATFORM_WSAENETUNREACH;
        case ENETRESET:
            return PLATFORM_WSAENETRESET;
        case ECONNABORTED:
            return PLATFORM_WSAECONNABORTED;
        case ECONNRESET:
        case EPIPE:  // a send after the peer reset the connection
            return PLATFORM_WSAECONNRESET;
        case ENOBUFS:
        case ENOMEM:
            return PLATFORM_WSAENOBUFS;
        case EISCONN:
            return PLATFORM_WSAEISCONN;
        case ENOTCONN:
            return PLATFORM_WSAENOTCONN;
        case ESHUTDOWN:
            return PLATFORM_WSAESHUTDOWN;
        case ETIMEDOUT:
            return PLATFORM_WSAETIMEDOUT;
        case ECONNREFUSED:
            return PLATFORM_WSAECONNREFUSED;
        case EHOSTUNREACH:
        case EHOSTDOWN:
            return PLATFORM_WSAEHOSTUNREACH;
        default:
            return PLATFORM_WSAEINVAL;
    }
}

int failWith(int err, bool blockingCall = false) {
    lastSocketError = winsockErrorOf(err, blockingCall);
    return -1;
}

int posixSocketLastError() { return lastSocketError; }
void posixSetSocketLastError(int code) { lastSocketError = code; }

int fdOf(PlatformSocket sock) { return static_cast<int>(sock); }

int posixParseIPv4(const char* text, uint32_t* addressNetworkOrder) {
    struct in_addr address;
    int result = inet_pton(AF_INET, text, &address);
    if (result == 1 && addressNetworkOrder) *addressNetworkOrder = address.s_addr;
    if (result < 0) failWith(errno);
    return result;
}

PlatformSocket posixSocketCreateStream() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        failWith(errno);
        return PLATFORM_INVALID_SOCKET;
    }
    return static_cast<PlatformSocket>(fd);
}

int posixSocketSetNoDelay(PlatformSocket sock, int on) {
    int value = on ? 1 : 0;
    if (setsockopt(fdOf(sock), IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) != 0) return failWith(errno);
    return 0;
}

// Linux ends a blocking receive on its timer wheel, up to 1/8 of the time-out
// late (3072 ms or more for 3000 ms). A Winsock receive time-out ends on time,
// and the core relies on that; asking for 7/8 of it makes the receive end
// within the time asked for. An answer's receive that ends this early is no
// failure: the exchange waits for readiness until its deadline.
uint32_t receiveTimeoutForKernel(uint32_t ms) { return ms - ms / 8; }

int posixSocketSetTimeout(PlatformSocket sock, PlatformSocketTimeout which, uint32_t ms) {
    if (which == PLATFORM_RECEIVE_TIMEOUT) ms = receiveTimeoutForKernel(ms);
    struct timeval interval;
    interval.tv_sec = static_cast<time_t>(ms / 1000);
    interval.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    int option = which == PLATFORM_SEND_TIMEOUT ? SO_SNDTIMEO : SO_RCVTIMEO;
    if (setsockopt(fdOf(sock), SOL_SOCKET, option, &interval, sizeof interval) != 0) return failWith(errno);
    return 0;
}

// A connect interrupted by a signal goes on in the background; wait for its end.
int finishInterruptedConnect(int fd) {
    for (;;) {
        struct pollfd entry = {fd, POLLOUT, 0};
        int ready = poll(&entry, 1, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return failWith(errno);
        int pending = 0;
        socklen_t size = sizeof pending;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &size) != 0) return failWith(errno);
        if (pending != 0) return failWith(pending);
        return 0;
    }
}

int posixSocketConnect(PlatformSocket sock, uint32_t addressNetworkOrder, uint16_t port) {
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = addressNetworkOrder;
    if (connect(fdOf(sock), reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0) return 0;
    if (errno == EINTR) return finishInterruptedConnect(fdOf(sock));
    return failWith(errno);
}

int posixSocketClose(PlatformSocket sock) {
    // The descriptor is gone even when close reports a failure (EINTR, EIO):
    // the core reports it and keeps nothing to retry (failedSocketCloseReleased).
    if (close(fdOf(sock)) != 0) return failWith(errno);
    return 0;
}

int posixSocketShutdown(PlatformSocket sock) {
    if (shutdown(fdOf(sock), SHUT_RDWR) != 0) return failWith(errno);
    return 0;
}

int posixSocketSend(PlatformSocket sock, const void* data, int length) {
    // MSG_NOSIGNAL: a peer that went away gives an error, never SIGPIPE.
    ssize_t sent = send(fdOf(sock), data, static_cast<size_t>(length), MSG_NOSIGNAL);
    if (sent < 0) return failWith(errno, true);
    return static_cast<int>(sent);
}

int posixSocketReceive(PlatformSocket sock, void* buffer, int length) {
    ssize_t received = recv(fdOf(sock), buffer, static_cast<size_t>(length), 0);
    if (received < 0) return failWith(errno, true);
    return static_cast<int>(received);
}

int posixSocketReceiveNoWait(PlatformSocket sock, void* buffer, int length) {
    ssize_t received = recv(fdOf(sock), buffer, static_cast<size_t>(length), MSG_DONTWAIT);
    if (received < 0) return failWith(errno, false);
    return static_cast<int>(received);
}

int posixSocketWaitReadable(PlatformSocket sock, uint32_t timeoutMs) {
    // poll, not select: descriptors at or above FD_SETSIZE must work too.
    struct pollfd entry = {fdOf(sock), POLLIN, 0};
    int wait = timeoutMs > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(timeoutMs);
    int ready = poll(&entry, 1, wait);
    if (ready < 0) return failWith(errno);
    return ready > 0 ? 1 : 0;
}

}  // namespace

bool failedSocketCloseReleased() {
    // EBADF: no descriptor was open; WSAENOTSOCK is Winsock's word for the same.
    int error = platformOps().socketLastError();
    return error != PLATFORM_WSAEBADF && error != PLATFORM_WSAENOTSOCK;
}

void fillSocketOps(PlatformOps& ops) {
    ops.socketLastError = posixSocketLastError;
    ops.setSocketLastError = posixSetSocketLastError;
    ops.parseIPv4 = posixParseIPv4;
    ops.socketCreateStream = posixSocketCreateStream;
    ops.socketSetNoDelay = posixSocketSetNoDelay;
    ops.socketSetTimeout = posixSocketSetTimeout;
    ops.socketConnect = posixSocketConnect;
    ops.socketClose = posixSocketClose;
    ops.socketShutdown = posixSocketShutdown;
    ops.socketSend = posixSocketSend;
    ops.socketReceive = posixSocketReceive;
    ops.socketReceiveNoWait = posixSocketReceiveNoWait;
    ops.socketWaitReadable = posixSocketWaitReadable;
}
