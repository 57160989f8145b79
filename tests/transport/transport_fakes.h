// Doubles for the transport tests: a settable clock, and the captured error
// lines of the support library.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "platform_override.h"

namespace transport_test {

// Milliseconds since 1970 as the FILETIME the clock entry gives.
inline uint64_t fileTimeOf(int64_t milliseconds) {
    return 116444736000000000ull + static_cast<uint64_t>(milliseconds) * 10000ull;
}

// A clock that answers from a list of millisecond counts, repeating the last:
// the system time and the deadline clock both, each reading taking the next.
struct FakeClock {
    static inline std::vector<int64_t> readings;
    static inline size_t next = 0;
    static int64_t readMs() {
        int64_t value = readings.empty() ? 0 : readings[next < readings.size() ? next : readings.size() - 1];
        if (next < readings.size()) ++next;
        return value;
    }
    static uint64_t read() { return fileTimeOf(readMs()); }
    static void install(PlatformOverride& override, std::vector<int64_t> values) {
        readings = std::move(values);
        next = 0;
        override.ops().systemTimeAsFileTime = read;
        override.ops().steadyClockMs = readMs;
    }
};

using ::ErrorCapture;

}  // namespace transport_test
