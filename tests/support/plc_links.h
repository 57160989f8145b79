// Every kind of link the library offers, as one table for the reliability
// suites: how to serve it with a simulator, open it, exchange on it and close it.
#pragma once

#include <stdint.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "include/quelvo.h"
#include "tests/support/library_records.h"
#include "tests/support/sim_peer.h"
#include "tools/plcsim/simulator.h"

namespace plc_links {

using sim_peer::PeerKind;

// An M text or cell bit text buffer.
const int kTextSize = 161;

struct LinkType {
    const char* name;
    PeerKind peer;
    bool serial;
    bool cell;
    PlcType cellType;
    HandleRegistry* registry;  // where the handle lives (the cell registry for a cell)
    HandleRegistry* familyRegistry;
    PlcResult (*open)(PlcHandle* handle, const char* address);
    PlcResult (*close)(PlcHandle handle);
    PlcResult (*setM)(PlcHandle handle, int32_t bit, int32_t value);
    PlcResult (*getM)(PlcHandle handle, char* text);                  // for a cell: the status read
    PlcResult (*setD)(PlcHandle handle, int32_t reg, int32_t value);  // null: none
    PlcResult (*getD)(PlcHandle handle, int32_t reg, int32_t* value);
    PlcResult (*sendString)(PlcHandle handle, const char* text);
    const char* rawText;  // a raw frame the simulator answers with success
};

const std::vector<LinkType>& allLinkTypes();
// The family links only, or the cell links only.
std::vector<LinkType> familyLinkTypes();
std::vector<LinkType> cellLinkTypes();
std::string linkTypeName(const LinkType& type);
inline void PrintTo(const LinkType& type, std::ostream* out) { *out << type.name; }

// A simulated PLC of the link type's kind: on a loopback port, or on a
// pseudo-terminal for a serial link.
class PeerPlc {
public:
    explicit PeerPlc(const LinkType& type);
    ~PeerPlc();
    // False, with the reason, where this system cannot serve the link type.
    bool start(std::string* whyNot);
    void stop();
    // The address text to open; variant n > 0 names the same peer with
    // another text (for TCP, trailing characters the port parser ignores).
    std::string address(int variant = 0) const;
    plcsim::Simulator& sim() { return *sim_; }
    void setSilent(bool on);

private:
    const LinkType& type_;
    std::unique_ptr<plcsim::Simulator> sim_;
};

// How many records the registry lists, and whether every one of them is at
// rest: no user inside, none closing, no open reservation pending.
size_t registeredCount(HandleRegistry* registry);
bool registryAtRest(HandleRegistry* registry, std::string* why);
// The record of a handle, or null (by a plain scan under the registry lock).
void* recordOf(HandleRegistry* registry, PlcHandle handle);

}  // namespace plc_links
