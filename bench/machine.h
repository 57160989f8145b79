// What the report says about the machine, and the CPU the timing runs on,
// read from /proc.
#pragma once

#include <string>

namespace bench {

// "1.20 0.85 0.40", or "unknown".
std::string loadAverage();

// The CPU this process may use that was idle longest over half a second; -1 when unknown.
int leastBusyCpu();

}  // namespace bench
