// A wire without a network for the fuzz harnesses: the platform table's
// socket, serial, clock, console and file entries are served from memory, so
// that every run is fast and deterministic and touches neither the network
// nor the disk. What the peer answers comes from the fuzz input.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace fuzzwire {

// What the peer does once the bytes of its answer are used up (TCP / serial).
enum EndMode : uint8_t {
    END_CLOSE = 0,            // orderly close / the read times out
    END_SILENT = 1,           // nothing more comes: the waits run out
    END_RESET = 2,            // connection reset / the device went away
    END_RECEIVE_TIMEOUT = 3,  // a receive runs into the time-out the library set
    END_ERROR = 4,            // an unlisted error
    END_INTERRUPTED = 5,      // every other receive is interrupted, then a close
    END_WAIT_FAILS = 6,       // the readiness wait fails (serial: zero-byte reads)
    END_TRICKLE = 7,          // one byte per second, then silence
};

// How the request's send or write goes.
enum SendMode : uint8_t {
    SEND_WHOLE = 0,
    SEND_SHORT = 1,   // one byte less than asked
    SEND_FAIL_A = 2,  // TCP: WSAETIMEDOUT; serial: ERROR_GEN_FAILURE
    SEND_FAIL_B = 3,  // TCP: WSAECONNRESET; serial: ERROR_ACCESS_DENIED
};

struct Answer {
    std::vector<uint8_t> bytes;
    int chunk = 0;  // bytes per receive; 0: all that is asked for
    EndMode end = END_CLOSE;
    SendMode send = SEND_WHOLE;
};

// One step of a harness: an operation, its argument and the answer the peer
// gives to the operation's request. Read from the input as
// [op][arg][mode][length][length bytes]; mode bits 0-2 chunk, 3-5 end, 6-7 send;
// a length of 255 is followed by a second byte that adds to it.
struct Step {
    uint8_t op = 0;
    uint8_t arg = 0;
    Answer answer;
};

// Splits an input into steps; a truncated last step keeps what it has.
std::vector<Step> readSteps(const uint8_t* data, size_t size);

// Replaces the platform entries once per process; call before libraryAttach.
void install();
// Forgets everything of the previous run (sockets and ports must be closed).
void beginRun();
// The answer to the next request sent or written.
void armAnswer(const Answer& answer);

// What the library did.
size_t sendCount();
const std::vector<uint8_t>& lastRequest();
size_t logLineCount();
int openSockets();
int openPorts();
// The last connect: address in network order and port.
uint32_t lastConnectAddress();
uint16_t lastConnectPort();
bool connected();
// The last serial open: the port name and the baud rate set on it.
const std::string& lastSerialName();
int32_t lastBaudRate();
// The clock in milliseconds since 1970.
int64_t nowMs();

// Aborts with a message: a finding of the harness.
[[noreturn]] void fail(const char* what, const std::string& detail = std::string());
// A result code the exports document.
bool isDocumented(int32_t result);

}  // namespace fuzzwire
