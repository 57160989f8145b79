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

// A cell found by its handle, held for the whole operation: a close of the
// cell waits for it (after waking its exchange), so that the operation never
// reaches a link that took over the cell's handle after the close.
struct CellView {
    LinkRef cell;
    PlcResult status;
    PlcHandle handle;
    const CellRoute* route;  // the family's operations
};
CellView lookUpCell(PlcHandle handle);
