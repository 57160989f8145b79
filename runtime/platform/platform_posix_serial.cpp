// Serial ports of the posix backend: the Win32 comm calls in termios terms.
// A port handle is the descriptor; errors are reported with Win32 numbers.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/sysmacros.h>
#endif

#include "platform_backend.h"

namespace {

// What a comm call on a handle that is no port reports: the number for the
// causes that have no Win32 counterpart.
const uint32_t kErrorInvalidFunction = 1;

ThreadValue<uint32_t> lastError;

// What the backend keeps for an open port: a pipe whose read end a waiting
// read polls beside the port, so that the close of the link wakes it at once
// (serialInterrupt writes one byte that nobody reads: the wake-up stays).
struct PortWake {
    int fd;
    int wakeRead;
    int wakeWrite;
    bool interrupted;
    PortWake* next;
};

pthread_mutex_t portsMutex = PTHREAD_MUTEX_INITIALIZER;
PortWake* ports = nullptr;

// The port's wake end and whether its close is under way; -1 for a descriptor
// that serialOpen did not open.
int wakeOf(int fd, bool* interrupted) {
    pthread_mutex_lock(&portsMutex);
    PortWake* port = ports;
    while (port && port->fd != fd) port = port->next;
    int wake = port ? port->wakeRead : -1;
    *interrupted = port && port->interrupted;
    pthread_mutex_unlock(&portsMutex);
    return wake;
}

bool isInterrupted(int fd) {
    bool interrupted = false;
    wakeOf(fd, &interrupted);
    return interrupted;
}

bool addPort(int fd) {
    PortWake* port = static_cast<PortWake*>(calloc(1, sizeof(PortWake)));
    int pipeEnds[2];
    if (!port || pipe(pipeEnds) != 0) {
        free(port);
        return false;
    }
    for (int end : pipeEnds) fcntl(end, F_SETFD, FD_CLOEXEC);
    fcntl(pipeEnds[1], F_SETFL, O_NONBLOCK);
    port->fd = fd;
    port->wakeRead = pipeEnds[0];
    port->wakeWrite = pipeEnds[1];
    pthread_mutex_lock(&portsMutex);
    port->next = ports;
    ports = port;
    pthread_mutex_unlock(&portsMutex);
    return true;
}

// The descriptor may be handed out again once it is closed, so its entry
// leaves the list before the close (takePort) and is freed after it
// (freePort), or goes back when there was no descriptor to close (putPortBack).
PortWake* takePort(int fd) {
    pthread_mutex_lock(&portsMutex);
    PortWake** link = &ports;
    while (*link && (*link)->fd != fd) link = &(*link)->next;
    PortWake* port = *link;
    if (port) *link = port->next;
    pthread_mutex_unlock(&portsMutex);
    return port;
}

void freePort(PortWake* port) {
    if (!port) return;
    close(port->wakeRead);
    close(port->wakeWrite);
    free(port);
}

// The port is still there: so is its wake entry, with any wake-up it holds,
// so that every later read sees the interrupt and a later close can wake one.
void putPortBack(PortWake* port) {
    if (!port) return;
    pthread_mutex_lock(&portsMutex);
    port->next = ports;
    ports = port;
    pthread_mutex_unlock(&portsMutex);
}

bool markInterrupted(int fd) {
    pthread_mutex_lock(&portsMutex);
    PortWake* port = ports;
    while (port && port->fd != fd) port = port->next;
    if (port) {
        port->interrupted = true;
        const char wake = 1;
        // A full pipe is awake already, so a failed write changes nothing.
        ssize_t written = write(port->wakeWrite, &wake, 1);
        (void)written;
    }
    pthread_mutex_unlock(&portsMutex);
    return port != nullptr;
}

uint32_t posixLastSystemError() { return lastError; }
void posixSetLastSystemError(uint32_t code) { lastError = code; }

int failWithErrno() {
    lastError = win32ErrorFromErrno(errno, kErrorInvalidFunction);
    return 0;
}

int fdOf(PlatformHandle port) { return static_cast<int>(reinterpret_cast<intptr_t>(port)); }

bool validPort(PlatformHandle port) {
    if (port == PLATFORM_INVALID_HANDLE || port == nullptr) {
        lastError = PLATFORM_ERROR_INVALID_HANDLE;
        return false;
    }
    return true;
}

// A pseudo-terminal carries bytes, not a line: it keeps its own character
// size and parity and has no modem lines.
bool isPseudoTerminal(int fd) {
#if defined(__linux__)
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISCHR(info.st_mode)) return false;
    unsigned int deviceMajor = major(info.st_rdev);
    return (deviceMajor >= 136 && deviceMajor <= 143) || deviceMajor == 3;  // Unix98 and legacy slaves
#else
    char name[64];
    if (ttyname_r(fd, name, sizeof name) != 0) return false;
    return strncmp(name, "/dev/pts/", 9) == 0 || strncmp(name, "/dev/ttys", 9) == 0 ||
           strncmp(name, "/dev/ttyp", 9) == 0;
#endif
}

bool speedOf(int32_t baudRate, speed_t* speed) {
    static const struct {
        int32_t rate;
        speed_t speed;
    } kSpeeds[] = {
        {50, B50},         {75, B75},     {110, B110},   {134, B134},     {150, B150},
        {200, B200},       {300, B300},   {600, B600},   {1200, B1200},   {1800, B1800},
        {2400, B2400},     {4800, B4800}, {9600, B9600}, {19200, B19200}, {38400, B38400},
#ifdef B57600
        {57600, B57600},
#endif
#ifdef B115200
        {115200, B115200},
#endif
#ifdef B230400
        {230400, B230400},
#endif
#ifdef B460800
        {460800, B460800},
#endif
#ifdef B921600
        {921600, B921600},
#endif
    };
    for (const auto& entry : kSpeeds) {
        if (entry.rate == baudRate) {
            *speed = entry.speed;
            return true;
        }
    }
    return false;
}

PlatformHandle posixSerialOpen(const char* name) {
    if (!name) {
        lastError = PLATFORM_ERROR_INVALID_PARAMETER;
        return PLATFORM_INVALID_HANDLE;
    }
    // Non-blocking only for the open itself, which would otherwise wait for a carrier.
    int fd = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        failWithErrno();
        return PLATFORM_INVALID_HANDLE;
    }
    // A null port means "no port": never hand out descriptor 0.
    if (fd == 0) {
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
        int saved = errno;
        close(fd);
        if (moved < 0) {
            lastError = win32ErrorFromErrno(saved, kErrorInvalidFunction);
            return PLATFORM_INVALID_HANDLE;
        }
        fd = moved;
    }
    int flags = fcntl(fd, F_GETFL);
    // Exclusive like share mode 0: TIOCEXCL for other openers, a lock for those
    // that TIOCEXCL lets through (root, this process).
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || ioctl(fd, TIOCEXCL) != 0 ||
        flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int saved = errno;
        close(fd);
        lastError = win32ErrorFromErrno(saved, kErrorInvalidFunction);
        return PLATFORM_INVALID_HANDLE;
    }
    if (!addPort(fd)) {
        int saved = errno;
        close(fd);
        lastError = win32ErrorFromErrno(saved, kErrorInvalidFunction);
        return PLATFORM_INVALID_HANDLE;
    }
    return reinterpret_cast<PlatformHandle>(static_cast<intptr_t>(fd));
}

// No queues to size; the call still tells a port from something else.
int posixSerialSetupQueues(PlatformHandle port, uint32_t, uint32_t) {
    if (!validPort(port)) return 0;
    struct termios line;
    if (tcgetattr(fdOf(port), &line) != 0) return failWithErrno();
    return 1;
}

int posixSerialPurge(PlatformHandle port, uint32_t flags) {
    if (!validPort(port)) return 0;
    // Synchronous I/O leaves nothing to abort; the clears are queue flushes.
    bool input = (flags & PLATFORM_PURGE_RXCLEAR) != 0;
    bool output = (flags & PLATFORM_PURGE_TXCLEAR) != 0;
    int fd = fdOf(port);
    if (input || output) {
        int which = input && output ? TCIOFLUSH : (input ? TCIFLUSH : TCOFLUSH);
        if (tcflush(fd, which) != 0) return failWithErrno();
    } else if (fcntl(fd, F_GETFD) < 0) {
        return failWithErrno();
    }
    return 1;
}

// Raw, 7 data bits, even parity, one stop bit, no parity check of input, no
// flow control, DTR and RTS off.
int posixSerialSetLine(PlatformHandle port, int32_t baudRate) {
    if (!validPort(port)) return 0;
    int fd = fdOf(port);
    speed_t speed;
    if (!speedOf(baudRate, &speed)) {
        lastError = PLATFORM_ERROR_INVALID_PARAMETER;
        return 0;
    }
    struct termios current;
    if (tcgetattr(fd, &current) != 0) return failWithErrno();
    struct termios line = current;
    line.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                                           IXANY | INPCK | IGNPAR);
    line.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    line.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    line.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARODD | CSTOPB);
#ifdef CRTSCTS
    line.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
#endif
    line.c_cflag |= CS7 | PARENB | CREAD | CLOCAL;
    // Reads wait in poll(); the descriptor itself returns what has arrived.
    line.c_cc[VMIN] = 0;
    line.c_cc[VTIME] = 0;
    if (cfsetispeed(&line, speed) != 0 || cfsetospeed(&line, speed) != 0) return failWithErrno();
    if (tcsetattr(fd, TCSANOW, &line) != 0) {
        int saved = errno;
        if (saved != EINVAL || !isPseudoTerminal(fd)) {
            lastError = win32ErrorFromErrno(saved, kErrorInvalidFunction);
            return 0;
        }
        // A pty refuses a change of nothing but character size or parity.
        line.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD);
        line.c_cflag |= current.c_cflag & (CSIZE | PARENB | PARODD);
        if (tcsetattr(fd, TCSANOW, &line) != 0) return failWithErrno();
    }
    int modemLines = TIOCM_DTR | TIOCM_RTS;
    if (ioctl(fd, TIOCMBIC, &modemLines) != 0 && errno != ENOTTY && errno != EINVAL) return failWithErrno();
    return 1;
}

// A read waits for its caller's maxWaitMs, which the caller takes from the
// same time-out; here only the check that the handle is a port.
int posixSerialSetTimeouts(PlatformHandle port, uint32_t) {
    if (!validPort(port)) return 0;
    struct termios line;
    if (tcgetattr(fdOf(port), &line) != 0) return failWithErrno();
    return 1;
}

int posixSerialWrite(PlatformHandle port, const void* data, uint32_t length, uint32_t* written) {
    if (written) *written = 0;
    if (!validPort(port)) return 0;
    if (!data && length > 0) {
        lastError = PLATFORM_ERROR_INVALID_PARAMETER;
        return 0;
    }
    if (isInterrupted(fdOf(port))) {
        lastError = PLATFORM_ERROR_DEVICE_NOT_CONNECTED;
        return 0;
    }
    // A synchronous WriteFile returns once everything is written.
    const uint8_t* next = static_cast<const uint8_t*>(data);
    uint32_t done = 0;
    while (done < length) {
        ssize_t count = write(fdOf(port), next + done, length - done);
        if (count < 0) {
            if (errno == EINTR) continue;
            if (written) *written = done;
            return failWithErrno();
        }
        done += static_cast<uint32_t>(count);
    }
    if (written) *written = done;
    return 1;
}

// Returns what has arrived; with nothing there, waits for the first byte no
// longer than maxWaitMs, or until the link's close wakes it.
int posixSerialRead(PlatformHandle port, void* buffer, uint32_t length, uint32_t* read, uint32_t maxWaitMs) {
    if (read) *read = 0;
    if (!validPort(port)) return 0;
    if (!buffer || !read) {
        lastError = PLATFORM_ERROR_INVALID_PARAMETER;
        return 0;
    }
    if (length == 0) return 1;
    int fd = fdOf(port);
    int64_t end = posixSteadyClockMs() + maxWaitMs;
    for (;;) {
        bool interrupted = false;
        int wake = wakeOf(fd, &interrupted);
        if (interrupted) {
            lastError = PLATFORM_ERROR_DEVICE_NOT_CONNECTED;
            return 0;
        }
        int64_t left = end - posixSteadyClockMs();
        if (left < 0) left = 0;
        struct pollfd waits[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
        int ready = poll(waits, wake >= 0 ? 2 : 1, static_cast<int>(left));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return failWithErrno();
        }
        if (ready == 0) {
            lastError = PLATFORM_ERROR_TIMEOUT;
            return 0;
        }
        if (waits[0].revents == 0) continue;  // the wake end: seen as interrupted above
        if (waits[0].revents & POLLNVAL) {
            lastError = PLATFORM_ERROR_INVALID_HANDLE;
            return 0;
        }
        ssize_t count = ::read(fd, buffer, length);
        if (count < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return failWithErrno();
        }
        if (count == 0) {
            // Readable yet empty: the line has hung up.
            if (waits[0].revents & (POLLHUP | POLLERR)) {
                lastError = PLATFORM_ERROR_DEVICE_NOT_CONNECTED;
                return 0;
            }
            continue;
        }
        *read = static_cast<uint32_t>(count);
        return 1;
    }
}

// Synchronous I/O has nothing pending to cancel.
int posixSerialCancelIo(PlatformHandle port) {
    if (!validPort(port)) return 0;
    if (fcntl(fdOf(port), F_GETFD) < 0) return failWithErrno();
    return 1;
}

int posixSerialInterrupt(PlatformHandle port) {
    if (!validPort(port)) return 0;
    if (!markInterrupted(fdOf(port))) {
        lastError = PLATFORM_ERROR_INVALID_HANDLE;
        return 0;
    }
    return 1;
}

int posixSerialClose(PlatformHandle port) {
    if (!validPort(port)) return 0;
    PortWake* wake = takePort(fdOf(port));
    // The exclusive mark stays on the tty while others hold it open.
    ioctl(fdOf(port), TIOCNXCL);
    if (close(fdOf(port)) == 0) {
        freePort(wake);
        return 1;
    }
    // Released whatever close reports (EIO, EINTR), unless there was no
    // descriptor (EBADF): only then does the entry stay for a retry.
    int why = errno;
    if (why == EBADF) {
        putPortBack(wake);
    } else {
        freePort(wake);
    }
    errno = why;
    return failWithErrno();
}

}  // namespace

bool failedSerialCloseReleased() { return platformOps().lastSystemError() != PLATFORM_ERROR_INVALID_HANDLE; }

void fillSerialOps(PlatformOps& ops) {
    ops.serialOpen = posixSerialOpen;
    ops.serialSetupQueues = posixSerialSetupQueues;
    ops.serialPurge = posixSerialPurge;
    ops.serialSetLine = posixSerialSetLine;
    ops.serialSetTimeouts = posixSerialSetTimeouts;
    ops.serialWrite = posixSerialWrite;
    ops.serialRead = posixSerialRead;
    ops.serialCancelIo = posixSerialCancelIo;
    ops.serialInterrupt = posixSerialInterrupt;
    ops.serialClose = posixSerialClose;
    ops.lastSystemError = posixLastSystemError;
    ops.setLastSystemError = posixSetLastSystemError;
}
