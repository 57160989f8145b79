// Cell handles: open and close, lookup and dispatch to the family, and the
// generic cell operations.
#include <string.h>

#include <utility>

#include "cell_records.h"
#include "rollback.h"

HandleRegistry cellRegistry = registryFor<CellLink>();

namespace {

// The family of a listed cell: its type was checked when it was opened.
const PlcFamily& familyOfCell(const CellLink* cell) { return *familyOfType(cell->type); }

// The cell goes with its family link, also when that link's close failed yet
// released its port or socket: the cell's handle then names nothing of it.
CloseOutcome closeCellObject(void* record) {
    const CellLink* cell = static_cast<const CellLink*>(record);
    const RegistryRow& links = familyOfCell(cell).links;
    return closeLinkOutcome(links.registry, cell->handle, *links.closer);
}

// Operations on the cell hold it; they leave once their family exchange has been woken.
void wakeCellWaiters(void* record) {
    const CellLink* cell = static_cast<const CellLink*>(record);
    const RegistryRow& links = familyOfCell(cell).links;
    wakeLinkWaiters(links.registry, cell->handle, *links.closer);
}

const LinkCloser kCellCloser = {closeCellObject, wakeCellWaiters, nullptr};

// The family link a cell open made, held until the cell is listed, so that a
// failure closes this very link and never one that took over its handle meanwhile.
struct OpenedFamilyLink {
    LinkRef link;
    const LinkCloser* closer;
};

// The family's own close, whose result the failed open ignores.
void closeOpenedFamilyLink(void* opened) {
    OpenedFamilyLink* family = static_cast<OpenedFamilyLink*>(opened);
    closeHeldLink(std::move(family->link), *family->closer);
}

}  // namespace

const RegistryRow kCellRegistryRow = {
    .consoleName = "quelvoPlc",
    .registry = &cellRegistry,
    // The cell's records hold nothing of their own at unload.
    .closer = nullptr,
};

const PlcFamily* familyOfType(int32_t type) {
    for (size_t i = 0; i < kPlcFamilyCount; ++i) {
        if (kPlcFamilies[i]->cell.type == type) return kPlcFamilies[i];
    }
    return nullptr;
}

const CellRoute& routeOfCell(const CellLink* cell) { return familyOfCell(cell).cell; }

extern "C" PlcResult QUELVO_CALL quelvoPlc_open(PlcHandle* handle, PlcType type, const char* address) {
    OpenReservation reservation;
    PlcResult result = reservation.begin(&cellRegistry, handle, address);
    if (result != PLC_OK) return result;
    // The duplicate rule comes before the type: an open cell's text is already open whatever the type.
    const PlcFamily* family = familyOfType(type);
    if (!family) return PLC_INVALID_ARGUMENT;
    OpenedFamilyLink opened = {LinkRef(), family->links.closer};
    // The family's refusal, PLC_ALREADY_OPEN included, is the cell's, with no cell made.
    result = family->cell.open(handle, address, &opened.link);
    if (result != PLC_OK) return result;
    Rollback<2> undo;
    undo.push(closeOpenedFamilyLink, &opened);
    CellLink* cell = static_cast<CellLink*>(allocateRecord(sizeof(CellLink)));
    if (!cell) return PLC_SYSTEM_ERROR;  // the handle out keeps what the family wrote
    undo.push(releaseRecord, cell);
    strcpy(cell->address, address);
    cell->type = type;
    cell->handle = *handle;
    if (!reservation.registerRecord(cell)) return PLC_SYSTEM_ERROR;
    undo.keep();
    return PLC_OK;
}

extern "C" PlcResult QUELVO_CALL quelvoPlc_close(PlcHandle handle) {
    return closeLink(&cellRegistry, handle, kCellCloser);
}

extern "C" PlcResult QUELVO_CALL quelvoPlc_setM(PlcHandle handle, int32_t bit, int32_t value) {
    // No range test of its own: each family tests its own.
    return withCell(handle, [&](PlcHandle h, const CellRoute& route) { return route.setM(h, bit, value); });
}

extern "C" PlcResult QUELVO_CALL quelvoPlc_sendCommand(PlcHandle handle, const char* text) {
    return withCell(handle, [&](PlcHandle h, const CellRoute& route) { return route.sendString(h, text); });
}

// A family without D registers answers after the cell's look-up, sending nothing.
extern "C" PlcResult QUELVO_CALL quelvoPlc_getData(PlcHandle handle, int32_t reg, int32_t* value) {
    return withCell(handle, [&](PlcHandle h, const CellRoute& route) -> PlcResult {
        if (!route.hasDRegisters) return PLC_NOT_SUPPORTED;
        return route.getD(h, reg, value);
    });
}

extern "C" PlcResult QUELVO_CALL quelvoPlc_setData(PlcHandle handle, int32_t reg, int32_t value) {
    return withCell(handle, [&](PlcHandle h, const CellRoute& route) -> PlcResult {
        if (!route.hasDRegisters) return PLC_NOT_SUPPORTED;
        return route.setD(h, reg, value);
    });
}
