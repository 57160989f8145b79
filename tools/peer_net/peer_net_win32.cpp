// Win32 side of the peer networking: loopback sockets and raw COM ports for
// the simulators, the tests and the benchmarks. No pseudo-terminals here.

// winsock2.h must come before windows.h.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <string.h>

#include <mutex>

#include "peer_net.h"

namespace peer {

namespace {

SOCKET sockOf(Socket sock) { return static_cast<SOCKET>(sock); }

// Kernel handles fit in 32 bits, so a HANDLE travels as an int.
HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd)); }

int waitSocket(SOCKET s, int timeoutMs) {
    // One socket, in one set: a closed or reset connection shows as readable,
    // and while polls named a socket twice the 64-bit Wine server has died on
    // an assertion in its poll code.
    fd_set readSet;
    FD_ZERO(&readSet);
    FD_SET(s, &readSet);
    timeval tv;
    if (timeoutMs < 0) timeoutMs = 0;
    tv.tv_sec = timeoutMs / 1000;
    tv.tv_usec = (timeoutMs % 1000) * 1000;
    int r = select(0, &readSet, nullptr, nullptr, &tv);
    if (r > 0) return 1;
    return r == 0 ? 0 : -1;
}

}  // namespace

void startNetworking() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    });
}

Socket listenLoopback(uint16_t port, uint16_t* boundPort) {
    startNetworking();
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return kInvalidSocket;
    // Windows lets SO_REUSEADDR steal a port; exclusive use is the safe choice.
    BOOL on = TRUE;
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof(on));
    sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(s, 64) != 0) {
        closesocket(s);
        return kInvalidSocket;
    }
    int len = sizeof(addr);
    if (getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        closesocket(s);
        return kInvalidSocket;
    }
    // Non-blocking, so that a connection gone between the wait and accept cannot hang us.
    u_long nonBlocking = 1;
    ioctlsocket(s, FIONBIO, &nonBlocking);
    if (boundPort) *boundPort = ntohs(addr.sin_port);
    return static_cast<Socket>(s);
}

Socket acceptConnection(Socket listener, int timeoutMs) { return acceptConnection(listener, timeoutMs, nullptr); }

Socket acceptConnection(Socket listener, int timeoutMs, std::string* failure) {
    if (failure) failure->clear();
    if (listener == kInvalidSocket) return kInvalidSocket;
    if (waitSocket(sockOf(listener), timeoutMs) != 1) return kInvalidSocket;
    SOCKET s = accept(sockOf(listener), nullptr, nullptr);
    if (s == INVALID_SOCKET) {
        int code = WSAGetLastError();
        // The connection stays queued: waiting again would return at once.
        if (failure && (code == WSAEMFILE || code == WSAENOBUFS)) *failure = "WSA code " + std::to_string(code);
        return kInvalidSocket;
    }
    // An accepted socket inherits the listener's non-blocking mode.
    u_long blocking = 0;
    ioctlsocket(s, FIONBIO, &blocking);
    setNoDelay(static_cast<Socket>(s));
    return static_cast<Socket>(s);
}

bool nearDescriptorLimit(Socket, int, long*) { return false; }

Socket connectLoopback(uint16_t port) {
    startNetworking();
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return kInvalidSocket;
    sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        closesocket(s);
        return kInvalidSocket;
    }
    setNoDelay(static_cast<Socket>(s));
    return static_cast<Socket>(s);
}

void setNoDelay(Socket sock) {
    BOOL on = TRUE;
    setsockopt(sockOf(sock), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof(on));
}

int waitReadable(Socket sock, int timeoutMs) {
    if (sock == kInvalidSocket) return -1;
    return waitSocket(sockOf(sock), timeoutMs);
}

int receive(Socket sock, void* buffer, size_t length) {
    for (;;) {
        int n = recv(sockOf(sock), static_cast<char*>(buffer), static_cast<int>(length), 0);
        if (n != SOCKET_ERROR) return n;
        if (WSAGetLastError() != WSAEINTR) return -1;
    }
}

bool sendAll(Socket sock, const void* data, size_t length) {
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        int n = send(sockOf(sock), p, static_cast<int>(length), 0);
        if (n == SOCKET_ERROR) {
            if (WSAGetLastError() == WSAEINTR) continue;
            return false;
        }
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

void shutdownBoth(Socket sock) {
    if (sock != kInvalidSocket) shutdown(sockOf(sock), SD_BOTH);
}

void closeWithReset(Socket sock) {
    if (sock == kInvalidSocket) return;
    linger l;
    l.l_onoff = 1;
    l.l_linger = 0;
    setsockopt(sockOf(sock), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof(l));
    closesocket(sockOf(sock));
}

void closeSocket(Socket sock) {
    if (sock != kInvalidSocket) closesocket(sockOf(sock));
}

void sleepMs(int ms) {
    if (ms > 0) Sleep(static_cast<DWORD>(ms));
}

int64_t monotonicMs() {
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<int64_t>(now.QuadPart / frequency.QuadPart * 1000 +
                                now.QuadPart % frequency.QuadPart * 1000 / frequency.QuadPart);
}

bool openPty(Pty*) { return false; }

void closePty(Pty* pty) {
    if (!pty) return;
    pty->controller = -1;
    pty->device = -1;
    pty->devicePath.clear();
}

// The *Fd functions serve COM handles from openSerialDevice.
int waitReadableFd(int fd, int timeoutMs) {
    if (fd == -1) return -1;
    HANDLE h = handleOf(fd);
    int64_t end = monotonicMs() + (timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        DWORD errors = 0;
        COMSTAT status;
        if (!ClearCommError(h, &errors, &status)) return -1;
        if (status.cbInQue > 0) return 1;
        int64_t left = end - monotonicMs();
        if (left <= 0) return 0;
        // A COM port has no readiness wait that needs no overlapped I/O; a
        // short poll keeps the latency low enough for a simulator.
        Sleep(left < 2 ? static_cast<DWORD>(left) : 2);
    }
}

int readFd(int fd, void* buffer, size_t length) {
    if (fd == -1) return -1;
    DWORD got = 0;
    if (!ReadFile(handleOf(fd), buffer, static_cast<DWORD>(length), &got, nullptr)) return -1;
    return static_cast<int>(got);
}

bool writeAllFd(int fd, const void* data, size_t length) {
    if (fd == -1) return false;
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        DWORD written = 0;
        if (!WriteFile(handleOf(fd), p, static_cast<DWORD>(length), &written, nullptr)) return false;
        if (written == 0) return false;
        p += written;
        length -= written;
    }
    return true;
}

void flushFd(int fd) {
    if (fd != -1) PurgeComm(handleOf(fd), PURGE_RXCLEAR | PURGE_TXCLEAR | PURGE_RXABORT | PURGE_TXABORT);
}

bool openSerialDevice(const std::string& name, int* fd) {
    if (!fd) return false;
    *fd = -1;
    // The device namespace form reaches COM10 and above as well.
    std::string path = name.compare(0, 4, "\\\\.\\") == 0 ? name : "\\\\.\\" + name;
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DCB dcb;
    memset(&dcb, 0, sizeof(dcb));
    dcb.DCBlength = sizeof(dcb);
    if (GetCommState(h, &dcb)) {
        dcb.fBinary = TRUE;
        dcb.fParity = FALSE;
        dcb.ByteSize = 8;
        dcb.Parity = NOPARITY;
        dcb.StopBits = ONESTOPBIT;
        dcb.fOutxCtsFlow = FALSE;
        dcb.fOutxDsrFlow = FALSE;
        dcb.fDtrControl = DTR_CONTROL_ENABLE;
        dcb.fRtsControl = RTS_CONTROL_ENABLE;
        dcb.fDsrSensitivity = FALSE;
        dcb.fOutX = FALSE;
        dcb.fInX = FALSE;
        dcb.fErrorChar = FALSE;
        dcb.fNull = FALSE;
        dcb.fAbortOnError = FALSE;
        // A pty behind Wine refuses some settings; the bytes still pass.
        SetCommState(h, &dcb);
    }
    // Reads return at once with what has arrived (waitReadableFd does the waiting).
    COMMTIMEOUTS t;
    t.ReadIntervalTimeout = MAXDWORD;
    t.ReadTotalTimeoutMultiplier = 0;
    t.ReadTotalTimeoutConstant = 0;
    t.WriteTotalTimeoutMultiplier = 0;
    t.WriteTotalTimeoutConstant = 3000;
    SetCommTimeouts(h, &t);
    *fd = static_cast<int>(reinterpret_cast<intptr_t>(h));
    return true;
}

void closeSerialDevice(int fd) {
    if (fd != -1) CloseHandle(handleOf(fd));
}

}  // namespace peer
