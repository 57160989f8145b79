// A raw client of a simulated PLC: what arrives on its socket within a time,
// for the suites that look at plcsim's bytes without the library between.
#pragma once

#include <stddef.h>

#include <vector>

#include "peer_net.h"
#include "tools/plcsim/simulator.h"

struct Received {
    plcsim::Bytes bytes;
    std::vector<size_t> pieces;  // size of each receive
    bool closed = false;         // orderly end
    bool failed = false;         // error, e.g. a reset
    // Closed or reset by the peer.
    bool ended() const { return closed || failed; }
};

// Reads until `wanted` bytes came, the peer ended, or timeoutMs passed.
Received receiveFor(peer::Socket sock, size_t wanted, int timeoutMs);
