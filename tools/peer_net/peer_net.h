// Peer-side networking for the simulators, the tests and the benchmarks: the
// other end of a PLC link. Not part of the library.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace peer {

typedef intptr_t Socket;
const Socket kInvalidSocket = -1;

// Starts the socket layer once per process (WSAStartup on Windows).
void startNetworking();

// Listening socket on 127.0.0.1; port 0 picks a free one. kInvalidSocket on failure.
Socket listenLoopback(uint16_t port, uint16_t* boundPort);
// Waits up to timeoutMs for a connection; kInvalidSocket when none came.
Socket acceptConnection(Socket listener, int timeoutMs);
// The same; when a connection was waiting but the system would not hand it
// over (no descriptor left, no memory), *failure says why, else it is empty.
Socket acceptConnection(Socket listener, int timeoutMs, std::string* failure);
// True when fewer than `reserve` descriptors would be left above this socket's
// under the process's limit (POSIX; descriptors are handed out lowest first).
// *limit receives the limit. Always false on Windows, which has no such limit.
bool nearDescriptorLimit(Socket sock, int reserve, long* limit);
// A blocking client connection to 127.0.0.1:port with TCP_NODELAY.
Socket connectLoopback(uint16_t port);
void setNoDelay(Socket sock);

// 1 readable, 0 time-out, -1 error.
int waitReadable(Socket sock, int timeoutMs);
// Bytes received (0 when the peer closed, -1 on error).
int receive(Socket sock, void* buffer, size_t length);
// Sends everything; false on error.
bool sendAll(Socket sock, const void* data, size_t length);
void shutdownBoth(Socket sock);
// Closes so that the peer sees a reset rather than an orderly end.
void closeWithReset(Socket sock);
void closeSocket(Socket sock);

void sleepMs(int ms);
int64_t monotonicMs();

// A pseudo-terminal pair (POSIX only). The simulator keeps the controller
// side; the library opens `devicePath`. False when unsupported or failed.
struct Pty {
    int controller = -1;
    int device = -1;  // kept open so that the line survives the library's closes
    std::string devicePath;
};
bool openPty(Pty* pty);
void closePty(Pty* pty);
// Byte I/O on a descriptor (pty or serial device): same contracts as above.
int waitReadableFd(int fd, int timeoutMs);
int readFd(int fd, void* buffer, size_t length);
bool writeAllFd(int fd, const void* data, size_t length);
// Discards whatever is queued on the descriptor in both directions.
void flushFd(int fd);

// A raw 8-bit peer on an existing serial line: a device path on POSIX (a socat
// pty end, /dev/ttyUSB0), a COM name on Windows ("COM7"). 8N1, no flow control;
// reads return what has arrived. On Windows the value is the HANDLE, usable
// with the *Fd functions above. False when the line cannot be opened.
bool openSerialDevice(const std::string& name, int* fd);
void closeSerialDevice(int fd);

}  // namespace peer
