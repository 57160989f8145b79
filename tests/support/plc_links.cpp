// The table of link types and the simulated PLC behind each.
#include "plc_links.h"

#include <string.h>

namespace plc_links {

namespace {

// The plain-convention function that calls the export `f` (stdcall on
// 32-bit Windows), so that one table holds every family.
template <auto f>
struct Plain;
// The specialization deduces the argument list from the export's own type. It matches only a
// QUELVO_CALL function that returns PlcResult; another signature falls to the primary template,
// which has no definition, and does not compile.
template <typename... Arguments, PlcResult(QUELVO_CALL* f)(Arguments...)>
struct Plain<f> {
    static PlcResult call(Arguments... arguments) { return f(arguments...); }
};
// The address of the wrapper, not of the export, so the table's ordinary function pointers accept
// it: plain<siemensPlc_close> is a PlcResult (*)(PlcHandle).
template <auto f>
constexpr auto plain = &Plain<f>::call;

// Siemens writes its M bit to 1 whatever the value.
PlcResult siemensSetM(PlcHandle h, int32_t b, int32_t) { return siemensPlc_setM(h, b); }

// The PlcType is a template argument because the table's open slot takes only a handle and an
// address; each type so gets a function of its own with that signature.
template <PlcType type>
PlcResult cellOpen(PlcHandle* h, const char* a) {
    return quelvoPlc_open(h, type, a);
}
PlcResult cellGetStatus(PlcHandle h, char* t) {
    PlcStatus status;
    memset(&status, 0, sizeof status);
    PlcResult result = quelvoPlc_getPlcStatus(h, &status);
    // Copies a fixed 160 bytes, whatever the length of the text, and puts the NUL at index 160, so
    // the caller's buffer must hold kTextSize (161) bytes. When the read fails the buffer is left
    // as it was.
    if (result == PLC_OK) memcpy(t, status.bitText, kTextSize - 1), t[kTextSize - 1] = 0;
    return result;
}

// A Write Single Coil frame carrying transaction 0, a force of M0 by ENQ, a set of M3.
const char kFx5uRaw[] = "0000 0000 0006 01 05 000A FF00";
const char kFxRaw[] = "05";
const char kSiemensRaw[] = "02 03";

// Only a filler for the family rows. It equals a real type, so cellType means something only where
// `cell` is true.
const PlcType kNoCell = PLC_TYPE_MITSUBISHI;

// The rows are filled by position and must follow the field order of LinkType. A family row names
// its registry twice; a cell row has cellRegistry first and then the registry of the family
// beneath it. The TCP and serial Fx rows share their functions and differ in the name and the
// `serial` flag. Both Siemens rows have null setD and getD, so a suite must test these before it
// calls them.
const std::vector<LinkType> kLinkTypes = {
    {"Fx5u", PeerKind::Fx5u, false, false, kNoCell, &fx5uRegistry, &fx5uRegistry, plain<mitsubishiFX5UPlc_open>,
     plain<mitsubishiFX5UPlc_close>, plain<mitsubishiFX5UPlc_setM>, plain<mitsubishiFX5UPlc_getM>,
     plain<mitsubishiFX5UPlc_setD>, plain<mitsubishiFX5UPlc_getD>, plain<mitsubishiFX5UPlc_sendString>, kFx5uRaw},
    {"FxTcp", PeerKind::Fx, false, false, kNoCell, &fxRegistry, &fxRegistry, plain<mitsubishiPlc_open>,
     plain<mitsubishiPlc_close>, plain<mitsubishiPlc_setM>, plain<mitsubishiPlc_getM>, plain<mitsubishiPlc_setD>,
     plain<mitsubishiPlc_getD>, plain<mitsubishiPlc_sendString>, kFxRaw},
    {"FxSerial", PeerKind::Fx, true, false, kNoCell, &fxRegistry, &fxRegistry, plain<mitsubishiPlc_open>,
     plain<mitsubishiPlc_close>, plain<mitsubishiPlc_setM>, plain<mitsubishiPlc_getM>, plain<mitsubishiPlc_setD>,
     plain<mitsubishiPlc_getD>, plain<mitsubishiPlc_sendString>, kFxRaw},
    {"Siemens", PeerKind::Siemens, false, false, kNoCell, &siemensRegistry, &siemensRegistry, plain<siemensPlc_open>,
     plain<siemensPlc_close>, siemensSetM, plain<siemensPlc_getM>, nullptr, nullptr, plain<siemensPlc_sendString>,
     kSiemensRaw},
    {"CellFx5u", PeerKind::Fx5u, false, true, PLC_TYPE_MITSUBISHI_FX5U, &cellRegistry, &fx5uRegistry,
     cellOpen<PLC_TYPE_MITSUBISHI_FX5U>, plain<quelvoPlc_close>, plain<quelvoPlc_setM>, cellGetStatus,
     plain<quelvoPlc_setData>, plain<quelvoPlc_getData>, plain<quelvoPlc_sendCommand>, kFx5uRaw},
    {"CellFxTcp", PeerKind::Fx, false, true, PLC_TYPE_MITSUBISHI, &cellRegistry, &fxRegistry,
     cellOpen<PLC_TYPE_MITSUBISHI>, plain<quelvoPlc_close>, plain<quelvoPlc_setM>, cellGetStatus,
     plain<quelvoPlc_setData>, plain<quelvoPlc_getData>, plain<quelvoPlc_sendCommand>, kFxRaw},
    {"CellFxSerial", PeerKind::Fx, true, true, PLC_TYPE_MITSUBISHI, &cellRegistry, &fxRegistry,
     cellOpen<PLC_TYPE_MITSUBISHI>, plain<quelvoPlc_close>, plain<quelvoPlc_setM>, cellGetStatus,
     plain<quelvoPlc_setData>, plain<quelvoPlc_getData>, plain<quelvoPlc_sendCommand>, kFxRaw},
    {"CellSiemens", PeerKind::Siemens, false, true, PLC_TYPE_SIEMENS, &cellRegistry, &siemensRegistry,
     cellOpen<PLC_TYPE_SIEMENS>, plain<quelvoPlc_close>, plain<quelvoPlc_setM>, cellGetStatus, nullptr, nullptr,
     plain<quelvoPlc_sendCommand>, kSiemensRaw},
};

}  // namespace

const std::vector<LinkType>& allLinkTypes() { return kLinkTypes; }

// Returns copies of the rows. They live as long as the returned vector, which a caller must keep
// while a PeerPlc refers to one of them.
std::vector<LinkType> familyLinkTypes() {
    std::vector<LinkType> out;
    for (const LinkType& type : kLinkTypes) {
        if (!type.cell) out.push_back(type);
    }
    return out;
}

std::vector<LinkType> cellLinkTypes() {
    std::vector<LinkType> out;
    for (const LinkType& type : kLinkTypes) {
        if (type.cell) out.push_back(type);
    }
    return out;
}

std::string linkTypeName(const LinkType& type) { return type.name; }

// Keeps a reference and no copy: the LinkType must outlive this object. Rows from allLinkTypes()
// do, since that table is static.
PeerPlc::PeerPlc(const LinkType& type) : type_(type) {}

PeerPlc::~PeerPlc() { stop(); }

// Must come before address(), sim() and setSilent(), which dereference sim_ without a check. A
// failed start still leaves sim_ set, with the reason in *whyNot.
bool PeerPlc::start(std::string* whyNot) {
    sim_ = std::make_unique<plcsim::Simulator>(sim_peer::makeProtocol(type_.peer));
    return sim_peer::serve(*sim_, type_.serial, whyNot);
}

void PeerPlc::stop() {
    // The check lets the destructor run on a peer that was never started. sim_ is kept after a
    // stop, so the destructor stops the same simulator again after an explicit stop().
    if (sim_) sim_->stop();
}

// Variant 0 is the plain address; variant 2 appends " 2", so a serial link's text ends in ":9600
// 2". The texts differ, though they lead to the same peer.
std::string PeerPlc::address(int variant) const {
    // Both parsers ignore what follows the port or the baud rate ("%[^:]:%d").
    return sim_peer::linkAddress(*sim_, type_.serial) + (variant > 0 ? " " + std::to_string(variant) : std::string());
}

void PeerPlc::setSilent(bool on) { sim_->faults().silent = on; }

size_t registeredCount(HandleRegistry* registry) {
    LockGuard guard(&registry->lock);
    return registry->links->count;
}

// Holds the lock over the whole scan, so that count and records belong to one state of the list.
// It stops at the first record that is not at rest, and writes *why only when it returns false.
bool registryAtRest(HandleRegistry* registry, std::string* why) {
    LockGuard guard(&registry->lock);
    for (uint32_t i = 0; i < registry->links->count; ++i) {
        void* record = recordAt(registry, i);
        // The place of LinkUse within a record is given by the registry as a byte offset, so one
        // scan serves every family's record type.
        const LinkUse* use = reinterpret_cast<const LinkUse*>(static_cast<char*>(record) + registry->useOffset);
        // Loaded once into a local, so the test and the message report the same number.
        int32_t users = __atomic_load_n(&use->users, __ATOMIC_ACQUIRE);
        if (users != 0 || use->closing != 0) {
            *why = "record " + std::to_string(i) + " has " + std::to_string(users) + " users, closing " +
                   std::to_string(use->closing);
            return false;
        }
    }
    // Checked apart from the records: with an empty list the loop finds nothing to object to, yet
    // a reserved open still means the registry is not at rest.
    if (registry->pendingOpens) {
        *why = "an open is still reserved";
        return false;
    }
    return true;
}

void* recordOf(HandleRegistry* registry, PlcHandle handle) { return listedByHandle(registry, handle); }

}  // namespace plc_links
