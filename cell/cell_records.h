// The cell's records and its view of the families: it reaches each one
// through the family's row of the family table.
#pragma once

#include "family.h"
#include "registry.h"

// A quelvoPlc_ cell, bound to one family link under that link's handle.
struct CellLink {
    int32_t handle;
    int32_t type;
    char address[LINK_ADDRESS_SIZE];
    LinkUse use;
};

extern HandleRegistry cellRegistry;

// The family a type code names; null when no family has it.
const PlcFamily* familyOfType(int32_t type);

// How a listed cell reaches its family.
const CellRoute& routeOfCell(const CellLink* cell);

// The look-up of every cell operation on a handle: the cell is held for the
// whole operation, so that a close of the cell waits for it (after waking its
// exchange) and the operation never reaches a link that took over the cell's
// handle after the close. Runs `operation(family handle, route)`; a handle no
// cell has gives PLC_INVALID_HANDLE and runs nothing.
template <class Operation>
PlcResult withCell(PlcHandle handle, Operation operation) {
    return withLink<CellLink>(&cellRegistry, handle,
                              [&](CellLink* cell) { return operation(cell->handle, routeOfCell(cell)); });
}
