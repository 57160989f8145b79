// The benchmark's peer kinds, in the order its report lists them.
#include "bench_peers.h"

namespace bench {

using sim_peer::PeerKind;

const BenchPeer kBenchPeers[] = {
    {PeerKind::Fx5u, "FX5U (Modbus TCP)", "fx5u", mitsubishiFX5UPlc_open, mitsubishiFX5UPlc_close, true},
    {PeerKind::Siemens, "Siemens", "siemens", siemensPlc_open, siemensPlc_close, false},
    {PeerKind::Fx, "FX programming port over TCP", "fx", mitsubishiPlc_open, mitsubishiPlc_close, false},
};
const size_t kBenchPeerCount = sizeof kBenchPeers / sizeof kBenchPeers[0];

const BenchPeer* benchPeerOf(PeerKind peer) {
    for (const BenchPeer& row : kBenchPeers) {
        if (row.peer == peer) return &row;
    }
    return nullptr;
}

}  // namespace bench
