// A scripted serial port behind the platform table, for the paths a real
// line cannot be made to take: every serial call is recorded, each may fail,
// and what a write sends is answered by a responder.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/platform_override.h"
#include "tools/plcsim/simulator.h"

namespace fx_test {

class FakeSerialPort {
public:
    // Replaces the serial entries of the table; the override restores them.
    explicit FakeSerialPort(PlatformOverride& override);
    ~FakeSerialPort();
    FakeSerialPort(const FakeSerialPort&) = delete;
    FakeSerialPort& operator=(const FakeSerialPort&) = delete;

    // "open NAME", "queues 1024 1024", "purge 0C", "line 9600", "timeouts 3000",
    // "write HEX", "read WANTED", "cancel", "interrupt", "close": one entry per call.
    std::vector<std::string> calls;
    // The maxWaitMs of every read, in order.
    std::vector<uint32_t> readWaits;
    std::vector<std::string> callsSince(size_t index) const;

    // Win32 error numbers for the steps that fail; 0 lets them succeed.
    uint32_t openError = 0;
    uint32_t queuesError = 0;
    uint32_t lineError = 0;
    uint32_t timeoutsError = 0;
    uint32_t writeError = 0;
    uint32_t closeError = 0;
    // A write that reports success with one byte less than asked.
    bool shortWrite = false;
    // Once the answer bytes are used up, reads fail with this (0: they time out).
    uint32_t readErrorWhenDrained = 0;
    // Reads that deliver bytes still report ERROR_TIMEOUT, as ReadFile may.
    bool timeoutWithData = false;
    // At most this many answer bytes per read.
    size_t chunk = 64;
    // The answer to each write; the default acknowledges everything.
    std::function<plcsim::Bytes(const plcsim::Bytes&)> responder;

    // The handle the next open gives.
    PlatformHandle nextHandle() const;

private:
    friend struct FakeSerialOps;
    plcsim::Bytes pending_;
    uint32_t readTimeoutMs_ = 0;  // as the library set it
    uintptr_t next_ = 0x100;
};

}  // namespace fx_test
