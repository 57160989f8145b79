// The table of link types and the simulated PLC behind each.
#include "plc_links.h"

#include <string.h>

namespace plc_links {

namespace {

// Plain-convention adapters, so that one table holds every family.
PlcResult fxOpen(PlcHandle* h, const char* a) { return mitsubishiPlc_open(h, a); }
PlcResult fxClose(PlcHandle h) { return mitsubishiPlc_close(h); }
PlcResult fxSetM(PlcHandle h, int32_t b, int32_t v) { return mitsubishiPlc_setM(h, b, v); }
PlcResult fxGetM(PlcHandle h, char* t) { return mitsubishiPlc_getM(h, t); }
PlcResult fxSetD(PlcHandle h, int32_t r, int32_t v) { return mitsubishiPlc_setD(h, r, v); }
PlcResult fxGetD(PlcHandle h, int32_t r, int32_t* v) { return mitsubishiPlc_getD(h, r, v); }
PlcResult fxSendString(PlcHandle h, const char* t) { return mitsubishiPlc_sendString(h, t); }

PlcResult fx5uOpen(PlcHandle* h, const char* a) { return mitsubishiFX5UPlc_open(h, a); }
PlcResult fx5uClose(PlcHandle h) { return mitsubishiFX5UPlc_close(h); }
PlcResult fx5uSetM(PlcHandle h, int32_t b, int32_t v) { return mitsubishiFX5UPlc_setM(h, b, v); }
PlcResult fx5uGetM(PlcHandle h, char* t) { return mitsubishiFX5UPlc_getM(h, t); }
PlcResult fx5uSetD(PlcHandle h, int32_t r, int32_t v) { return mitsubishiFX5UPlc_setD(h, r, v); }
PlcResult fx5uGetD(PlcHandle h, int32_t r, int32_t* v) { return mitsubishiFX5UPlc_getD(h, r, v); }
PlcResult fx5uSendString(PlcHandle h, const char* t) { return mitsubishiFX5UPlc_sendString(h, t); }

PlcResult siemensOpen(PlcHandle* h, const char* a) { return siemensPlc_open(h, a); }
PlcResult siemensClose(PlcHandle h) { return siemensPlc_close(h); }
PlcResult siemensSetM(PlcHandle h, int32_t b, int32_t) { return siemensPlc_setM(h, b); }
PlcResult siemensGetM(PlcHandle h, char* t) { return siemensPlc_getM(h, t); }
PlcResult siemensSendString(PlcHandle h, const char* t) { return siemensPlc_sendString(h, t); }

template <PlcType type>
PlcResult cellOpen(PlcHandle* h, const char* a) {
    return quelvoPlc_open(h, type, a);
}
PlcResult cellClose(PlcHandle h) { return quelvoPlc_close(h); }
PlcResult cellSetM(PlcHandle h, int32_t b, int32_t v) { return quelvoPlc_setM(h, b, v); }
PlcResult cellGetStatus(PlcHandle h, char* t) {
    PlcStatus status;
    memset(&status, 0, sizeof status);
    PlcResult result = quelvoPlc_getPlcStatus(h, &status);
    if (result == PLC_OK) memcpy(t, status.bitText, kTextSize - 1), t[kTextSize - 1] = 0;
    return result;
}
PlcResult cellSetD(PlcHandle h, int32_t r, int32_t v) { return quelvoPlc_setData(h, r, v); }
PlcResult cellGetD(PlcHandle h, int32_t r, int32_t* v) { return quelvoPlc_getData(h, r, v); }
PlcResult cellSendCommand(PlcHandle h, const char* t) { return quelvoPlc_sendCommand(h, t); }

// A Write Single Coil frame carrying transaction 0, a force of M0 by ENQ, a set of M3.
const char kFx5uRaw[] = "0000 0000 0006 01 05 000A FF00";
const char kFxRaw[] = "05";
const char kSiemensRaw[] = "02 03";

const PlcType kNoCell = PLC_TYPE_MITSUBISHI;

const std::vector<LinkType> kLinkTypes = {
    {"Fx5u", PeerKind::Fx5u, false, false, kNoCell, &fx5uRegistry, &fx5uRegistry, fx5uOpen, fx5uClose, fx5uSetM,
     fx5uGetM, fx5uSetD, fx5uGetD, fx5uSendString, kFx5uRaw},
    {"FxTcp", PeerKind::Fx, false, false, kNoCell, &fxRegistry, &fxRegistry, fxOpen, fxClose, fxSetM, fxGetM, fxSetD,
     fxGetD, fxSendString, kFxRaw},
    {"FxSerial", PeerKind::Fx, true, false, kNoCell, &fxRegistry, &fxRegistry, fxOpen, fxClose, fxSetM, fxGetM, fxSetD,
     fxGetD, fxSendString, kFxRaw},
    {"Siemens", PeerKind::Siemens, false, false, kNoCell, &siemensRegistry, &siemensRegistry, siemensOpen, siemensClose,
     siemensSetM, siemensGetM, nullptr, nullptr, siemensSendString, kSiemensRaw},
    {"CellFx5u", PeerKind::Fx5u, false, true, PLC_TYPE_MITSUBISHI_FX5U, &cellRegistry, &fx5uRegistry,
     cellOpen<PLC_TYPE_MITSUBISHI_FX5U>, cellClose, cellSetM, cellGetStatus, cellSetD, cellGetD, cellSendCommand,
     kFx5uRaw},
    {"CellFxTcp", PeerKind::Fx, false, true, PLC_TYPE_MITSUBISHI, &cellRegistry, &fxRegistry,
     cellOpen<PLC_TYPE_MITSUBISHI>, cellClose, cellSetM, cellGetStatus, cellSetD, cellGetD, cellSendCommand, kFxRaw},
    {"CellFxSerial", PeerKind::Fx, true, true, PLC_TYPE_MITSUBISHI, &cellRegistry, &fxRegistry,
     cellOpen<PLC_TYPE_MITSUBISHI>, cellClose, cellSetM, cellGetStatus, cellSetD, cellGetD, cellSendCommand, kFxRaw},
    {"CellSiemens", PeerKind::Siemens, false, true, PLC_TYPE_SIEMENS, &cellRegistry, &siemensRegistry,
     cellOpen<PLC_TYPE_SIEMENS>, cellClose, cellSetM, cellGetStatus, nullptr, nullptr, cellSendCommand, kSiemensRaw},
};

}  // namespace

const std::vector<LinkType>& allLinkTypes() { return kLinkTypes; }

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

PeerPlc::PeerPlc(const LinkType& type) : type_(type) {}

PeerPlc::~PeerPlc() { stop(); }

bool PeerPlc::start(std::string* whyNot) {
    sim_ = std::make_unique<plcsim::Simulator>(sim_peer::makeProtocol(type_.peer));
    return sim_peer::serve(*sim_, type_.serial, whyNot);
}

void PeerPlc::stop() {
    if (sim_) sim_->stop();
}

std::string PeerPlc::address(int variant) const {
    // Both parsers ignore what follows the port or the baud rate ("%[^:]:%d").
    return sim_peer::linkAddress(*sim_, type_.serial) + (variant > 0 ? " " + std::to_string(variant) : std::string());
}

void PeerPlc::setSilent(bool on) { sim_->faults().silent = on; }

size_t registeredCount(HandleRegistry* registry) {
    LockGuard guard(&registry->lock);
    return registry->links->count;
}

bool registryAtRest(HandleRegistry* registry, std::string* why) {
    LockGuard guard(&registry->lock);
    for (uint32_t i = 0; i < registry->links->count; ++i) {
        void* record = recordAt(registry, i);
        const LinkUse* use = reinterpret_cast<const LinkUse*>(static_cast<char*>(record) + registry->useOffset);
        int32_t users = __atomic_load_n(&use->users, __ATOMIC_ACQUIRE);
        if (users != 0 || use->closing != 0) {
            *why = "record " + std::to_string(i) + " has " + std::to_string(users) + " users, closing " +
                   std::to_string(use->closing);
            return false;
        }
    }
    if (registry->pendingOpens) {
        *why = "an open is still reserved";
        return false;
    }
    return true;
}

void* recordOf(HandleRegistry* registry, PlcHandle handle) { return listedByHandle(registry, handle); }

}  // namespace plc_links
