// The links the soak keeps busy: each family's own link and its cell, the FX
// family over TCP and over a serial line. family_tables_test names a family
// of the family table that has no row here.
#pragma once

#include "sim_peer.h"

namespace soak {

struct SoakLink {
    const char* name;
    sim_peer::PeerKind plc;
    bool serial;
    bool cell;
};

inline constexpr SoakLink kSoakLinks[] = {
    {"fx5u", sim_peer::PeerKind::Fx5u, false, false},     {"siemens", sim_peer::PeerKind::Siemens, false, false},
    {"fx-tcp", sim_peer::PeerKind::Fx, false, false},     {"fx-serial", sim_peer::PeerKind::Fx, true, false},
    {"cell-fx5u", sim_peer::PeerKind::Fx5u, false, true}, {"cell-siemens", sim_peer::PeerKind::Siemens, false, true},
    {"cell-fx-tcp", sim_peer::PeerKind::Fx, false, true},
};

}  // namespace soak
