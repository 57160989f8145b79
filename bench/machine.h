// What the report says about the machine, and the CPU the timing runs on,
// read from /proc.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

namespace bench {

// "1.20 0.85 0.40", or "unknown".
std::string loadAverage();

// The CPU this process may use that was idle longest over half a second; -1 when unknown.
int leastBusyCpu();
// Up to `count` such CPUs, the most idle first.
std::vector<int> leastBusyCpus(size_t count);
// Binds the calling thread to one CPU; false when the system refused.
bool pinThisThread(int cpu);

}  // namespace bench
