// Cell handles: open and close, lookup and dispatch to the family, and the
// generic cell operations.
#include <string.h>

#include <utility>

#include "cell_records.h"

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

CellView lookUpCell(PlcHandle handle) {
    CellView view = {acquireLink(&cellRegistry, handle), PLC_INVALID_HANDLE, 0, nullptr};
    view.status = view.cell.status();
    if (view.status == PLC_OK) {
        const CellLink* cell = view.cell.as<CellLink>();
        view.handle = cell->handle;
        view.route = &familyOfCell(cell).cell;
    }
    return view;
}

extern "C" PlcResult QUELVO_CALL quelvoPlc_open(PlcHandle* handle, PlcType type, const char* address) {
    OpenReservation reservation;
    PlcResult result = reservation.begin(&cellRegistry, handle, address);
    if (result != PLC_OK) return result;
    const PlcFamily* family = familyOfType(type);
    if (!family) return PLC_INVALID_ARGUMENT;
    const LinkCloser& closer = *family->links.closer;
    // Held until the cell is listed, so that a failure closes this very link
    // and never one that took over its handle meanwhile.
    LinkRef link;
    result = family->cell.open(handle, address, &link);
    if (result != PLC_OK) return result;
    CellLink* cell = static_cast<CellLink*>(allocateRecord(sizeof(CellLink)));
    if (!cell) {
        closeHeldLink(std::move(link), closer);
        return PLC_SYSTEM_ERROR;
    }
    strcpy(cell->address, address);
    cell->type = type;
    cell->handle = *handle;
    if (!reservation.registerRecord(cell)) {
        platformOps().release(cell);
        closeHeldLink(std::move(link), closer);
        return PLC_SYSTEM_ERROR;
    }
    return PLC_OK;
}

extern "C" PlcResult QUELVO_CALL quelvoPlc_close(PlcHandle handle) {
    return closeLink(&cellRegistry, handle, kCellCloser);
}

extern "C" PlcResult QUELVO_CALL quelvoPlc_setM(PlcHandle handle, int32_t bit, int32_t value) {
    CellView cell = lookUpCell(handle);
    if (cell.status != PLC_OK) return cell.status;
    return cell.route->setM(cell.handle, bit, value);
}

extern "C" PlcResult QUELVO_CALL quelvoPlc_sendCommand(PlcHandle handle, const char* text) {
    CellView cell = lookUpCell(handle);
    if (cell.status != PLC_OK) return cell.status;
    return cell.route->sendString(cell.handle, text);
}

extern "C" PlcResult QUELVO_CALL quelvoPlc_getData(PlcHandle handle, int32_t reg, int32_t* value) {
    CellView cell = lookUpCell(handle);
    if (cell.status != PLC_OK) return cell.status;
    if (!cell.route->hasDRegisters) return PLC_NOT_SUPPORTED;
    return cell.route->getD(cell.handle, reg, value);
}

extern "C" PlcResult QUELVO_CALL quelvoPlc_setData(PlcHandle handle, int32_t reg, int32_t value) {
    CellView cell = lookUpCell(handle);
    if (cell.status != PLC_OK) return cell.status;
    if (!cell.route->hasDRegisters) return PLC_NOT_SUPPORTED;
    return cell.route->setD(cell.handle, reg, value);
}
