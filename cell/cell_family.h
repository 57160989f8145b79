// The cell's view of the three PLC families: one table row per family.
#pragma once

#include "registry.h"

struct CellFamily {
    // The family's open, handing back the new link held.
    PlcResult (*open)(PlcHandle* handle, const char* address, LinkRef* held);
    PlcResult (*close)(PlcHandle handle);
    PlcResult (*setM)(PlcHandle handle, int32_t bit, int32_t value);
    PlcResult (*sendString)(PlcHandle handle, const char* text);
    PlcResult (*getM)(PlcHandle handle, char* text);
    // Null where the family has no D registers.
    PlcResult (*getD)(PlcHandle handle, int32_t reg, int32_t* value);
    PlcResult (*setD)(PlcHandle handle, int32_t reg, int32_t value);
    // Length of the bit text its getM gives, and where each status flag comes from.
    size_t statusTextLength;
    int statusPositions[16];
    // The family's links, to wake the exchanges of a cell that is being closed.
    HandleRegistry* registry;
    const LinkCloser* closer;
};

// The family a stored type dispatches to: 0, then 4, anything else Siemens.
const CellFamily& cellFamilyOf(int32_t type);

// A cell found by its handle, held for the whole operation: a close of the
// cell waits for it (after waking its exchange), so that the operation never
// reaches a link that took over the cell's handle after the close.
struct CellView {
    LinkRef cell;
    PlcResult status;
    PlcHandle handle;
    int32_t type;
};
CellView lookUpCell(PlcHandle handle);
