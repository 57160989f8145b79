// Cell handles: open and close, lookup and dispatch to the family, and the
// generic cell operations.
#include <string.h>

#include <utility>

#include "cell_family.h"
#include "fx5u_exchange.h"
#include "fx_exchange.h"
#include "siemens_exchange.h"

namespace {

// Plain-convention shims over the family exports, so that one table serves all three.
PlcResult fxClose(PlcHandle h) { return mitsubishiPlc_close(h); }
PlcResult fxSetM(PlcHandle h, int32_t bit, int32_t value) { return mitsubishiPlc_setM(h, bit, value); }
PlcResult fxSendString(PlcHandle h, const char* t) { return mitsubishiPlc_sendString(h, t); }
PlcResult fxGetM(PlcHandle h, char* t) { return mitsubishiPlc_getM(h, t); }
PlcResult fxGetD(PlcHandle h, int32_t r, int32_t* v) { return mitsubishiPlc_getD(h, r, v); }
PlcResult fxSetD(PlcHandle h, int32_t r, int32_t v) { return mitsubishiPlc_setD(h, r, v); }

PlcResult fx5uClose(PlcHandle h) { return mitsubishiFX5UPlc_close(h); }
PlcResult fx5uSetM(PlcHandle h, int32_t bit, int32_t value) { return mitsubishiFX5UPlc_setM(h, bit, value); }
PlcResult fx5uSendString(PlcHandle h, const char* t) { return mitsubishiFX5UPlc_sendString(h, t); }
PlcResult fx5uGetM(PlcHandle h, char* t) { return mitsubishiFX5UPlc_getM(h, t); }
PlcResult fx5uGetD(PlcHandle h, int32_t r, int32_t* v) { return mitsubishiFX5UPlc_getD(h, r, v); }
PlcResult fx5uSetD(PlcHandle h, int32_t r, int32_t v) { return mitsubishiFX5UPlc_setD(h, r, v); }

PlcResult siemensClose(PlcHandle h) { return siemensPlc_close(h); }
// The Siemens request names the bit only; the value does not reach the PLC.
PlcResult siemensSetM(PlcHandle h, int32_t bit, int32_t) { return siemensPlc_setM(h, bit); }
PlcResult siemensSendString(PlcHandle h, const char* t) { return siemensPlc_sendString(h, t); }
PlcResult siemensGetM(PlcHandle h, char* t) { return siemensPlc_getM(h, t); }

// Status flag sources: M bits on the Mitsubishi families, status bits on the Siemens one.
#define QUELVO_MITSUBISHI_STATUS_BITS {44, 39, 40, 43, 50, 51, 52, 53, 54, 55, 56, 57, 60, 61, 62, 63}

const CellFamily kFxFamily = {openFxLink,     fxClose, fxSetM, fxSendString, fxGetM, fxGetD, fxSetD, 160,
                              QUELVO_MITSUBISHI_STATUS_BITS, &fxRegistry, &kFxCloser};
const CellFamily kFx5uFamily = {openFx5uLink,   fx5uClose, fx5uSetM, fx5uSendString, fx5uGetM, fx5uGetD, fx5uSetD, 160,
                                QUELVO_MITSUBISHI_STATUS_BITS, &fx5uRegistry, &kFx5uCloser};
const CellFamily kSiemensFamily = {openSiemensLink, siemensClose, siemensSetM, siemensSendString, siemensGetM,
                                   nullptr,     nullptr,      16,          {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
                                   &siemensRegistry, &kSiemensCloser};

PlcResult closeCellObject(void* record) {
    const CellLink* cell = static_cast<const CellLink*>(record);
    return cellFamilyOf(cell->type).close(cell->handle);
}

// Operations on the cell hold it; they leave once their family exchange has been woken.
void interruptCell(void* record) {
    const CellLink* cell = static_cast<const CellLink*>(record);
    const CellFamily& family = cellFamilyOf(cell->type);
    interruptLink(family.registry, cell->handle, *family.closer);
}

const LinkCloser kCellCloser = {closeCellObject, interruptCell, nullptr};

}  // namespace

const CellFamily& cellFamilyOf(int32_t type) {
    if (type == PLC_TYPE_MITSUBISHI) return kFxFamily;
    if (type == PLC_TYPE_MITSUBISHI_FX5U) return kFx5uFamily;
    return kSiemensFamily;
}

CellView lookUpCell(PlcHandle handle) {
    CellView view = {acquireLink(&cellRegistry, handle), PLC_INVALID_HANDLE, 0, 0};
    view.status = view.cell.status();
    if (view.status == PLC_OK) {
        view.handle = view.cell.as<CellLink>()->handle;
        view.type = view.cell.as<CellLink>()->type;
    }
    return view;
}

extern "C" PlcResult QUELVO_CALL quelvoPlc_open(PlcHandle* handle, PlcType type, const char* address) {
    OpenReservation reservation;
    PlcResult result = reservation.begin(&cellRegistry, handle, address);
    if (result != PLC_OK) return result;
    if (type != PLC_TYPE_MITSUBISHI && type != PLC_TYPE_MITSUBISHI_FX5U && type != PLC_TYPE_SIEMENS) {
        return PLC_INVALID_ARGUMENT;
    }
    const CellFamily& family = cellFamilyOf(type);
    // Held until the cell is listed, so that a failure closes this very link
    // and never one that took over its handle meanwhile.
    LinkRef link;
    result = family.open(handle, address, &link);
    if (result != PLC_OK) return result;
    CellLink* cell = static_cast<CellLink*>(allocateRecord(sizeof(CellLink)));
    if (!cell) {
        closeHeldLink(std::move(link), *family.closer);
        return PLC_SYSTEM_ERROR;
    }
    strcpy(cell->address, address);
    cell->type = type;
    cell->handle = *handle;
    if (!reservation.registerRecord(cell)) {
        platformOps().release(cell);
        closeHeldLink(std::move(link), *family.closer);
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
    return cellFamilyOf(cell.type).setM(cell.handle, bit, value);
}

extern "C" PlcResult QUELVO_CALL quelvoPlc_sendCommand(PlcHandle handle, const char* text) {
    CellView cell = lookUpCell(handle);
    if (cell.status != PLC_OK) return cell.status;
    return cellFamilyOf(cell.type).sendString(cell.handle, text);
}

extern "C" PlcResult QUELVO_CALL quelvoPlc_getData(PlcHandle handle, int32_t reg, int32_t* value) {
    CellView cell = lookUpCell(handle);
    if (cell.status != PLC_OK) return cell.status;
    const CellFamily& family = cellFamilyOf(cell.type);
    if (!family.getD) return PLC_NOT_SUPPORTED;
    return family.getD(cell.handle, reg, value);
}

extern "C" PlcResult QUELVO_CALL quelvoPlc_setData(PlcHandle handle, int32_t reg, int32_t value) {
    CellView cell = lookUpCell(handle);
    if (cell.status != PLC_OK) return cell.status;
    const CellFamily& family = cellFamilyOf(cell.type);
    if (!family.setD) return PLC_NOT_SUPPORTED;
    return family.setD(cell.handle, reg, value);
}
