// POSIX side of the peer networking: loopback sockets, pseudo-terminals and
// raw serial devices for the simulators, the tests and the benchmarks.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "peer_net.h"

namespace peer {

namespace {

int fdOf(Socket sock) { return static_cast<int>(sock); }

// Waits for input without letting signals stretch the wait: the deadline is fixed once and each
// round polls only for what is left. With timeoutMs 500 and a signal after 200 ms, the next poll
// gets 300. A negative timeout counts as 0, so it checks once and returns.
int pollFor(int fd, int timeoutMs) {
    struct pollfd p;
    p.fd = fd;
    p.events = POLLIN;
    p.revents = 0;
    int64_t deadline = monotonicMs() + (timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        int left = static_cast<int>(deadline - monotonicMs());
        // Must not go below zero: poll takes a negative timeout as "wait for ever".
        if (left < 0) left = 0;
        int r = poll(&p, 1, left);
        if (r > 0) {
            // A hang-up or error counts as readable: the next read reports it.
            return 1;
        }
        if (r == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

void setCloseOnExec(int fd) {
    // The flags are read first so that setting FD_CLOEXEC leaves the others as they were.
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Changes the settings the line already has rather than building new ones, so its speed stays as
// it was. A descriptor that is not a terminal is left alone.
void makeRaw(int fd) {
    struct termios t;
    if (tcgetattr(fd, &t) != 0) return;
    cfmakeraw(&t);
    // CLOCAL ignores the modem control lines, CREAD turns the receiver on.
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~(CSTOPB | PARENB | CRTSCTS);
    // The character size is a field of several bits, so it has to be cleared before CS8 goes in.
    t.c_cflag = (t.c_cflag & ~CSIZE) | CS8;
    // With software flow control on, the data bytes 0x11 and 0x13 would be taken as start and stop
    // signals and not reach the reader.
    t.c_iflag &= ~(IXON | IXOFF | IXANY);
    // A read blocks until one byte is there, then returns what has arrived. Callers that need a
    // time-out go through waitReadableFd first.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &t);
}

}  // namespace

void startNetworking() {}

Socket listenLoopback(uint16_t port, uint16_t* boundPort) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return kInvalidSocket;
    int one = 1;
    // Lets a restarted simulator bind its port again while old connections still sit in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 64) != 0) {
        close(fd);
        return kInvalidSocket;
    }
    // Asks for the address actually bound: with port 0 the system chose the port, and only this
    // call tells which.
    socklen_t len = sizeof(addr);
    if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &len) != 0) {
        close(fd);
        return kInvalidSocket;
    }
    if (boundPort) *boundPort = ntohs(addr.sin_port);
    return fd;
}

Socket acceptConnection(Socket listener, int timeoutMs) { return acceptConnection(listener, timeoutMs, nullptr); }

Socket acceptConnection(Socket listener, int timeoutMs, std::string* failure) {
    if (failure) failure->clear();
    if (listener == kInvalidSocket) return kInvalidSocket;
    // A time-out and a poll error look alike to the caller: kInvalidSocket with *failure empty.
    if (pollFor(fdOf(listener), timeoutMs) != 1) return kInvalidSocket;
    for (;;) {
        // The listener is non-blocking, so a connection that vanished between
        // poll and accept cannot hang us; the accepted socket is blocking.
        int fd = accept4(fdOf(listener), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            setNoDelay(fd);
            return fd;
        }
        if (errno == EINTR) continue;
        // The connection stays queued: polling again would return at once.
        if (failure && (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)) {
            *failure = strerror(errno);
        }
        // Also reached when the waiting connection has gone again; *failure then stays empty, as
        // after a time-out.
        return kInvalidSocket;
    }
}

// Works from the descriptor's number. With a limit of 1024 and reserve 16, descriptor 1008 gives
// 1024 and so true, since only 1009 to 1023 remain above it; 1007 still gives false. *limit is not
// written when the limit is unknown or infinite.
bool nearDescriptorLimit(Socket sock, int reserve, long* limit) {
    struct rlimit r;
    if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return false;
    if (limit) *limit = static_cast<long>(r.rlim_cur);
    return static_cast<rlim_t>(fdOf(sock)) + static_cast<rlim_t>(reserve) >= r.rlim_cur;
}

Socket connectLoopback(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return kInvalidSocket;
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int r;
    do {
        r = connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr));
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        close(fd);
        return kInvalidSocket;
    }
    setNoDelay(fd);
    return fd;
}

// Turns off Nagle's algorithm, so a short reply leaves at once instead of waiting for the
// acknowledgement of earlier data.
void setNoDelay(Socket sock) {
    int one = 1;
    setsockopt(fdOf(sock), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

int waitReadable(Socket sock, int timeoutMs) {
    if (sock == kInvalidSocket) return -1;
    return pollFor(fdOf(sock), timeoutMs);
}

int receive(Socket sock, void* buffer, size_t length) {
    for (;;) {
        ssize_t n = recv(fdOf(sock), buffer, length, 0);
        if (n >= 0) return static_cast<int>(n);
        if (errno != EINTR) return -1;
    }
}

// send may take only part of the data, so the loop moves on by what was accepted. After a false
// return, some of the bytes may already be on their way.
bool sendAll(Socket sock, const void* data, size_t length) {
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE
        // and by default end the process; here it is an ordinary false.
        ssize_t n = send(fdOf(sock), p, length, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Ends the traffic but keeps the descriptor, which still has to be closed with closeSocket.
void shutdownBoth(Socket sock) {
    if (sock != kInvalidSocket) shutdown(fdOf(sock), SHUT_RDWR);
}

void closeWithReset(Socket sock) {
    if (sock == kInvalidSocket) return;
    struct linger l;
    // Lingering switched on with a time of zero makes close drop unsent data and send a reset. The
    // option has to be set before the close.
    l.l_onoff = 1;
    l.l_linger = 0;
    setsockopt(fdOf(sock), SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    close(fdOf(sock));
}

void closeSocket(Socket sock) {
    if (sock != kInvalidSocket) close(fdOf(sock));
}

void sleepMs(int ms) {
    if (ms <= 0) return;
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    // tv_nsec must stay below one second, hence the split: 1500 ms becomes 1 s and 500000000 ns.
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    // nanosleep writes the time left back into ts, so a signal does not restart the full sleep.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Counts from an arbitrary start and is not moved by setting the wall clock; use it for
// differences and deadlines, not for the time of day.
int64_t monotonicMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// *pty is filled in only after every step has worked; on failure it keeps its old contents and
// what was opened is closed again. After success closePty releases both ends.
bool openPty(Pty* pty) {
    if (!pty) return false;
    int controller = posix_openpt(O_RDWR | O_NOCTTY);
    if (controller < 0) return false;
    char name[128];
    // The device side can be opened only after grantpt and unlockpt, so these come before the open
    // below.
    if (grantpt(controller) != 0 || unlockpt(controller) != 0 || ptsname_r(controller, name, sizeof(name)) != 0) {
        close(controller);
        return false;
    }
    setCloseOnExec(controller);
    int device = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (device < 0) {
        close(controller);
        return false;
    }
    // No echo, no line editing, no CR/LF translation: the line carries bytes.
    makeRaw(controller);
    makeRaw(device);
    pty->controller = controller;
    pty->device = device;
    pty->devicePath = name;
    return true;
}

void closePty(Pty* pty) {
    if (!pty) return;
    if (pty->device >= 0) close(pty->device);
    if (pty->controller >= 0) close(pty->controller);
    // Back to -1, so that a second closePty does not close descriptor numbers that may by then
    // belong to something else.
    pty->device = -1;
    pty->controller = -1;
    pty->devicePath.clear();
}

int waitReadableFd(int fd, int timeoutMs) {
    if (fd < 0) return -1;
    return pollFor(fd, timeoutMs);
}

int readFd(int fd, void* buffer, size_t length) {
    for (;;) {
        ssize_t n = read(fd, buffer, length);
        if (n >= 0) return static_cast<int>(n);
        if (errno != EINTR) return -1;
    }
}

bool writeAllFd(int fd, const void* data, size_t length) {
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        ssize_t n = write(fd, p, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                // The line's buffer is full. Wait up to 100 ms for room, then try again whatever
                // poll said; the next write reports a real error.
                struct pollfd w;
                w.fd = fd;
                w.events = POLLOUT;
                w.revents = 0;
                poll(&w, 1, 100);
                continue;
            }
            return false;
        }
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

void flushFd(int fd) {
    // Drops both the bytes received but not yet read and those written but not yet sent.
    if (fd >= 0) tcflush(fd, TCIOFLUSH);
}

bool openSerialDevice(const std::string& name, int* fd) {
    if (!fd) return false;
    *fd = -1;
    // O_NOCTTY keeps the serial line from becoming the process's controlling terminal.
    int f = open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (f < 0) return false;
    makeRaw(f);
    *fd = f;
    return true;
}

void closeSerialDevice(int fd) {
    if (fd >= 0) close(fd);
}

}  // namespace peer
