// Sockets of the win32 backend: Winsock 2 as it is; its error numbers are the
// core's own.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform_backend.h"

namespace {

SOCKET socketOf(PlatformSocket sock) { return static_cast<SOCKET>(sock); }

int win32SocketLastError() { return WSAGetLastError(); }
void win32SetSocketLastError(int code) { WSASetLastError(code); }

int win32ParseIPv4(const char* text, uint32_t* addressNetworkOrder) {
    IN_ADDR address;
    int result = inet_pton(AF_INET, text, &address);
    if (result == 1 && addressNetworkOrder) *addressNetworkOrder = address.s_addr;
    return result;
}

PlatformSocket win32SocketCreateStream() {
    SOCKET sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock == INVALID_SOCKET) return PLATFORM_INVALID_SOCKET;
    return static_cast<PlatformSocket>(sock);
}

int win32SocketSetNoDelay(PlatformSocket sock, int on) {
    DWORD value = on ? 1 : 0;
    if (setsockopt(socketOf(sock), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&value), sizeof value) ==
        SOCKET_ERROR)
        return -1;
    return 0;
}

int win32SocketSetTimeout(PlatformSocket sock, PlatformSocketTimeout which, uint32_t ms) {
    DWORD value = ms;
    int option = which == PLATFORM_SEND_TIMEOUT ? SO_SNDTIMEO : SO_RCVTIMEO;
    if (setsockopt(socketOf(sock), SOL_SOCKET, option, reinterpret_cast<const char*>(&value), sizeof value) ==
        SOCKET_ERROR)
        return -1;
    return 0;
}

int win32SocketConnect(PlatformSocket sock, uint32_t addressNetworkOrder, uint16_t port) {
    struct sockaddr_in address;
    ZeroMemory(&address, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = addressNetworkOrder;
    if (connect(socketOf(sock), reinterpret_cast<struct sockaddr*>(&address), sizeof address) == SOCKET_ERROR)
        return -1;
    return 0;
}

int win32SocketClose(PlatformSocket sock) { return closesocket(socketOf(sock)) == SOCKET_ERROR ? -1 : 0; }

int win32SocketShutdown(PlatformSocket sock) { return shutdown(socketOf(sock), SD_BOTH) == SOCKET_ERROR ? -1 : 0; }

int win32SocketSend(PlatformSocket sock, const void* data, int length) {
    int sent = send(socketOf(sock), static_cast<const char*>(data), length, 0);
    return sent == SOCKET_ERROR ? -1 : sent;
}

int win32SocketReceive(PlatformSocket sock, void* buffer, int length) {
    int received = recv(socketOf(sock), static_cast<char*>(buffer), length, 0);
    return received == SOCKET_ERROR ? -1 : received;
}

// A receive that cannot block: only what has arrived (FIONREAD) is taken, and
// nothing there is "would block", as on a non-blocking socket. A closed or
// reset connection shows as nothing there, so the drain gives 0 where POSIX
// gives -1; the exchange's own send and receive report it. Telling the two
// apart takes a select on every drain, which under Wine makes each exchange
// about a fifth slower, for a result no caller looks at.
int win32SocketReceiveNoWait(PlatformSocket sock, void* buffer, int length) {
    u_long waiting = 0;
    if (ioctlsocket(socketOf(sock), FIONREAD, &waiting) == SOCKET_ERROR) return -1;
    if (waiting == 0) {
        WSASetLastError(WSAEWOULDBLOCK);
        return -1;
    }
    int wanted = waiting < static_cast<u_long>(length) ? static_cast<int>(waiting) : length;
    return win32SocketReceive(sock, buffer, wanted);
}

int win32SocketWaitReadable(PlatformSocket sock, uint32_t timeoutMs) {
    // Winsock's fd_set is a list of sockets, so one socket of any value fits.
    // A closed or reset connection shows as readable, so the socket is asked
    // for in one set only: while polls named it twice, the 64-bit Wine server
    // has died on an assertion in its poll code, stalling every process.
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(socketOf(sock), &readable);
    struct timeval wait;
    wait.tv_sec = static_cast<long>(timeoutMs / 1000);
    wait.tv_usec = static_cast<long>((timeoutMs % 1000) * 1000);
    int ready = select(0, &readable, nullptr, nullptr, &wait);
    if (ready == SOCKET_ERROR) return -1;
    return ready > 0 ? 1 : 0;
}

}  // namespace

// A failed closesocket leaves the handle open: the record stays for a retry.
bool failedSocketCloseReleased() { return false; }

void fillSocketOps(PlatformOps& ops) {
    ops.socketLastError = win32SocketLastError;
    ops.setSocketLastError = win32SetSocketLastError;
    ops.parseIPv4 = win32ParseIPv4;
    ops.socketCreateStream = win32SocketCreateStream;
    ops.socketSetNoDelay = win32SocketSetNoDelay;
    ops.socketSetTimeout = win32SocketSetTimeout;
    ops.socketConnect = win32SocketConnect;
    ops.socketClose = win32SocketClose;
    ops.socketShutdown = win32SocketShutdown;
    ops.socketSend = win32SocketSend;
    ops.socketReceive = win32SocketReceive;
    ops.socketReceiveNoWait = win32SocketReceiveNoWait;
    ops.socketWaitReadable = win32SocketWaitReadable;
}
