// The PLC peers of the soak: one simulator per link, and the faults that are
// switched on them at random.
#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "protocol_fx.h"
#include "protocol_fx5u.h"
#include "protocol_siemens.h"
#include "sim_peer.h"
#include "simulator.h"

namespace soak {

using PlcKind = sim_peer::PeerKind;

// A protocol that answers garbage while told to, and otherwise the PLC's answer.
class ChaosProtocol : public plcsim::Protocol {
public:
    explicit ChaosProtocol(std::unique_ptr<plcsim::Protocol> inner, uint32_t seed);
    const char* name() const override { return inner_->name(); }
    size_t requestLength(const uint8_t* data, size_t length) override;
    plcsim::Bytes answer(const uint8_t* request, size_t length, plcsim::PlcMemory& memory) override;
    plcsim::Protocol& inner() { return *inner_; }
    std::atomic<bool> garbage{false};

private:
    std::unique_ptr<plcsim::Protocol> inner_;
    std::mutex mutex_;
    std::mt19937 rng_;
};

enum class Fault { None, Silent, Close, Reset, Garbage, Split, Exception, Delay, Trailing, BadFrame, Count };
const char* faultName(Fault fault);

// One simulated PLC with its faults.
class Peer {
public:
    Peer(PlcKind kind, bool serial, uint32_t seed);
    ~Peer();
    // False, with the reason, when the peer cannot be served here.
    bool start(std::string* whyNot);
    void stop();
    // The address text a link to this peer opens.
    std::string address() const;
    // Switches to one fault (None clears them all).
    void apply(Fault fault, std::mt19937& rng);
    PlcKind kind() const { return kind_; }
    bool serial() const { return serial_; }
    plcsim::Simulator& simulator() { return *sim_; }

private:
    void clear();
    PlcKind kind_;
    bool serial_;
    ChaosProtocol* chaos_ = nullptr;
    std::unique_ptr<plcsim::Simulator> sim_;
};

}  // namespace soak
