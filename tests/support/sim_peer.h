// A simulated PLC of each kind, as the suites and the soak serve it: its
// protocol, served on a loopback port or on a pseudo-terminal for a serial
// link, and the address text a link opens to it.
#pragma once

#include <memory>
#include <string>

#include "tools/plcsim/plc_kind.h"
#include "tools/plcsim/simulator.h"

namespace sim_peer {

enum class PeerKind { Fx5u, Fx, Siemens };

// plcsim's row of the kind: its protocol and its faults.
const plcsim::PlcKind& plcKind(PeerKind kind);
std::unique_ptr<plcsim::Protocol> makeProtocol(PeerKind kind);

// False, with the reason, where this system cannot serve it.
bool serve(plcsim::Simulator& sim, bool serial, std::string* whyNot);

std::string linkAddress(const plcsim::Simulator& sim, bool serial);

}  // namespace sim_peer
