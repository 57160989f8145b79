// The simulated PLC behind a link of the suites and the soak.
#include "sim_peer.h"

namespace sim_peer {

const plcsim::PlcKind& plcKind(PeerKind kind) {
    switch (kind) {
        case PeerKind::Fx5u:
            return plcsim::kFx5uKind;
        case PeerKind::Fx:
            return plcsim::kFxKind;
        case PeerKind::Siemens:
            break;
    }
    return plcsim::kSiemensKind;
}

std::unique_ptr<plcsim::Protocol> makeProtocol(PeerKind kind) { return plcKind(kind).makeProtocol(); }

bool serve(plcsim::Simulator& sim, bool serial, std::string* whyNot) {
    if (!serial) {
        if (sim.startTcp()) return true;
        *whyNot = "no loopback port to listen on";
        return false;
    }
#if defined(_WIN32)
    // Serial links under Wine need the COM pair that fx_serial_test holds for itself.
    *whyNot = "no pseudo-terminal under Windows; serial lines are covered by fx_serial_test on its COM pair";
    return false;
#else
    if (sim.startPty()) return true;
    *whyNot = "no pseudo-terminal can be had";
    return false;
#endif
}

std::string linkAddress(const plcsim::Simulator& sim, bool serial) {
    return serial ? sim.devicePath() + ":9600" : sim.address();
}

}  // namespace sim_peer
