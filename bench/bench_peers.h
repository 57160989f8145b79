// The PLC families the benchmark measures, one row a peer kind: how the report
// heads its rows, the library's exports that open and close its link, and
// what of its requests differs between clients by design.
#pragma once

#include <stddef.h>

#include "quelvo.h"
#include "sim_peer.h"

namespace bench {

struct BenchPeer {
    sim_peer::PeerKind peer;
    // "FX5U (Modbus TCP)"
    const char* name;
    // The family's exports, as a host calls them; the prefix keys its shared links.
    const char* prefix;
    PlcResult(QUELVO_CALL* open)(PlcHandle* handle, const char* address);
    PlcResult(QUELVO_CALL* close)(PlcHandle handle);
    // Bytes 0-1 of each request number it (Modbus' transaction identifier),
    // and the answer echoes them: two clients' same request differs there.
    bool numbersRequests;
};

extern const BenchPeer kBenchPeers[];
extern const size_t kBenchPeerCount;

// The row of `peer`; null where the table has none.
const BenchPeer* benchPeerOf(sim_peer::PeerKind peer);

}  // namespace bench
