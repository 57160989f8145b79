// Small pieces of the family suites: a handle no link has, the test clock and
// a bounded wait,
// hex text of simulator bytes, and counts and failures of socket calls.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <string>

#include "include/quelvo.h"
#include "tests/support/platform_override.h"
#include "tools/plcsim/simulator.h"

// A handle that no link of any family has: handles are made from sockets,
// descriptors and Win32 handles, which are never negative.
PlcHandle unknownHandle();

// The test clock in milliseconds, and the time gone since a reading of it.
int64_t nowMs();
int64_t millisecondsSince(int64_t startMs);

// Waits, bounded, until done() holds: for another thread's or a peer's own
// record of an event. True when it held within timeoutMs.
bool waitFor(const std::function<bool()>& done, int timeoutMs);
inline bool waitFor(const std::atomic<bool>& flag, int timeoutMs) {
    return waitFor([&flag] { return flag.load(); }, timeoutMs);
}

// How late past its deadline a timed-out exchange may return. Under Wine on a
// loaded machine a woken thread has been seen to run up to 140 ms late.
#if defined(_WIN32)
const int64_t kDeadlineSlackMs = 400;
#else
const int64_t kDeadlineSlackMs = 100;
#endif

inline std::string hexOf(const plcsim::Bytes& bytes) { return plcsim::toHex(bytes); }
inline plcsim::Bytes bytesOf(const std::string& hex) { return plcsim::fromHex(hex); }

// Counts socket creations and connects while it lives.
class ConnectCounter {
public:
    ConnectCounter();
    int attempts() const;

private:
    PlatformOverride override_;
};

// Counts socket closes while it lives.
class SocketCloseCounter {
public:
    SocketCloseCounter();
    int closes() const;

private:
    PlatformOverride override_;
};

// A socket close that fails as it does on a handle that is no socket.
int failingSocketClose(PlatformSocket sock);
