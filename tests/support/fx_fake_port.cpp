// The scripted serial port.
#include "fx_fake_port.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

namespace fx_test {

namespace {

// The shims are plain functions without a context argument, so they find their port here. Only one
// port can be active at a time, and it must be alive during every serial call, since the shims use
// the pointer unchecked.
FakeSerialPort* current = nullptr;

// Pads to two digits but does not cut longer values: 0x0C gives "0C", 0x100 gives "100".
std::string hex2(uint32_t value) {
    char text[16];
    snprintf(text, sizeof text, "%02X", static_cast<unsigned>(value));
    return text;
}

// Sets the error through the default operations and returns 0, so a shim can report a failure in a
// single return statement.
int fail(uint32_t error) {
    platformDefaultOps().setLastSystemError(error);
    return 0;
}

}  // namespace

struct FakeSerialOps {
    static PlatformHandle open(const char* name) {
        current->calls.push_back(std::string("open ") + name);
        if (current->openError) {
            fail(current->openError);
            return PLATFORM_INVALID_HANDLE;
        }
        // Handles are made-up numbers that no shim dereferences: 0x100, then 0x104 and so on. A
        // failed open returns earlier and uses none up.
        PlatformHandle handle = reinterpret_cast<PlatformHandle>(current->next_);
        current->next_ += 4;
        return handle;
    }
    static int queues(PlatformHandle, uint32_t in, uint32_t out) {
        current->calls.push_back("queues " + std::to_string(in) + " " + std::to_string(out));
        return current->queuesError ? fail(current->queuesError) : 1;
    }
    static int purge(PlatformHandle, uint32_t flags) {
        current->calls.push_back("purge " + hex2(flags));
        // Only the RXCLEAR bit drops the answer bytes not yet read; other flags are just recorded.
        if (flags & PLATFORM_PURGE_RXCLEAR) current->pending_.clear();
        return 1;
    }
    static int line(PlatformHandle, int32_t baud) {
        current->calls.push_back("line " + std::to_string(baud));
        return current->lineError ? fail(current->lineError) : 1;
    }
    static int timeouts(PlatformHandle, uint32_t readMs) {
        current->calls.push_back("timeouts " + std::to_string(readMs));
        // Kept because read() limits its simulated wait by this value.
        current->readTimeoutMs_ = readMs;
        return current->timeoutsError ? fail(current->timeoutsError) : 1;
    }
    static int write(PlatformHandle, const void* data, uint32_t length, uint32_t* written) {
        const uint8_t* bytes = static_cast<const uint8_t*>(data);
        plcsim::Bytes request(bytes, bytes + length);
        current->calls.push_back("write " + plcsim::toHex(request));
        *written = 0;
        // A failed or short write returns before the responder is asked, so it queues no answer
        // and later reads see only what was pending already.
        if (current->writeError) return fail(current->writeError);
        if (current->shortWrite) {
            *written = length - 1;
            return 1;
        }
        *written = length;
        plcsim::Bytes answer = current->responder ? current->responder(request) : plcsim::Bytes{0x06};
        // Appended, so bytes of an earlier answer that were not read come out first.
        current->pending_.insert(current->pending_.end(), answer.begin(), answer.end());
        return 1;
    }
    static int read(PlatformHandle, void* buffer, uint32_t length, uint32_t* read, uint32_t maxWaitMs) {
        current->calls.push_back("read " + std::to_string(length));
        current->readWaits.push_back(maxWaitMs);
        *read = 0;
        // With nothing pending, a configured error is reported at once. Otherwise the read sleeps
        // for the shorter of the two limits: a maxWaitMs of 200 against a port timeout of 3000
        // waits 200 ms, then reports a timeout.
        if (current->pending_.empty()) {
            if (current->readErrorWhenDrained) return fail(current->readErrorWhenDrained);
            // Nothing comes: the read waits as the port would.
            uint32_t wait = maxWaitMs < current->readTimeoutMs_ ? maxWaitMs : current->readTimeoutMs_;
            std::this_thread::sleep_for(std::chrono::milliseconds(wait));
            return fail(PLATFORM_ERROR_TIMEOUT);
        }
        // The smallest of the three limits wins: with 10 bytes wanted, a chunk of 4 and 6 pending,
        // one read gives 4 bytes and the next gives 2.
        size_t n = std::min<size_t>({length, current->chunk, current->pending_.size()});
        std::copy(current->pending_.begin(), current->pending_.begin() + static_cast<std::ptrdiff_t>(n),
                  static_cast<uint8_t*>(buffer));
        current->pending_.erase(current->pending_.begin(), current->pending_.begin() + static_cast<std::ptrdiff_t>(n));
        *read = static_cast<uint32_t>(n);
        // The buffer and the count are already filled in when this reports a timeout, so a caller
        // has to look at the count as well as the result.
        return current->timeoutWithData ? fail(PLATFORM_ERROR_TIMEOUT) : 1;
    }
    // Like interrupt(), this only leaves a record; a read() asleep in its simulated wait sleeps on
    // to the end.
    static int cancel(PlatformHandle) {
        current->calls.push_back("cancel");
        return 1;
    }
    static int interrupt(PlatformHandle) {
        current->calls.push_back("interrupt");
        return 1;
    }
    static int close(PlatformHandle) {
        current->calls.push_back("close");
        return current->closeError ? fail(current->closeError) : 1;
    }
};

FakeSerialPort::FakeSerialPort(PlatformOverride& override) {
    // Set before the table entries are replaced, so that no shim can run without a port behind it.
    current = this;
    PlatformOps& ops = override.ops();
    ops.serialOpen = FakeSerialOps::open;
    ops.serialSetupQueues = FakeSerialOps::queues;
    ops.serialPurge = FakeSerialOps::purge;
    ops.serialSetLine = FakeSerialOps::line;
    ops.serialSetTimeouts = FakeSerialOps::timeouts;
    ops.serialWrite = FakeSerialOps::write;
    ops.serialRead = FakeSerialOps::read;
    ops.serialCancelIo = FakeSerialOps::cancel;
    ops.serialInterrupt = FakeSerialOps::interrupt;
    ops.serialClose = FakeSerialOps::close;
}

// The shims stay in the table until the override restores it, so no serial call may be made in
// between.
FakeSerialPort::~FakeSerialPort() { current = nullptr; }

// Take calls.size() before a step and pass it here to see just the calls of that step. An index at
// or past the end gives an empty list.
std::vector<std::string> FakeSerialPort::callsSince(size_t index) const {
    if (index >= calls.size()) return {};
    return std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(index), calls.end());
}

// Peeks without using the handle up; the value holds until the next successful open.
PlatformHandle FakeSerialPort::nextHandle() const { return reinterpret_cast<PlatformHandle>(next_); }

}  // namespace fx_test
