// System calls per exchange, counted by strace over a child of the benchmark
// that runs a fixed number of exchanges.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <utility>

#include "clients.h"

namespace bench {

// Per system call: calls and failing calls.
typedef std::map<std::string, std::pair<double, double>> SyscallCounts;

// The calls of one exchange of `operation` against the peer on 127.0.0.1:port:
// a run of warm + exchanges exchanges less a run of warm, divided by exchanges,
// so that start-up, open and close drop out. The child is this program run as
// "--client ID PORT COUNT".
bool countSyscalls(const Operation& operation, uint16_t port, int warm, int exchanges, SyscallCounts* perExchange);

}  // namespace bench
