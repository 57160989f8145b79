// The family table: all that the runtime and the cell know of a PLC family.
// Each family defines its row in its own folder; families/family_table.cpp
// lists the rows.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "../include/quelvo.h"
#include "registry.h"

// A registry the library creates at load and empties at unload.
struct RegistryRow {
    // The export prefix: "<name>_init" is printed at load, "<name>_free" at unload.
    const char* consoleName;
    HandleRegistry* registry;
    // Closes and wakes a link; at unload it closes what a record still listed
    // holds, without waiting. Null when the records hold nothing of their own.
    const LinkCloser* closer;
};

// How the cell reaches a family: its type code and its operations.
struct CellRoute {
    // The PlcType that names the family in quelvoPlc_open.
    int32_t type;
    // The family's open, handing back the new link held.
    PlcResult (*open)(PlcHandle* handle, const char* address, LinkRef* held);
    // close, setM, sendString and getM: the family's exports behind the cell's
    // close, setM, sendCommand and status read.
    PlcResult(QUELVO_CALL* close)(PlcHandle handle);
    PlcResult(QUELVO_CALL* setM)(PlcHandle handle, int32_t bit, int32_t value);
    // Null: test mode is the cell's test-mode M bit, written through setM.
    PlcResult(QUELVO_CALL* setTestMode)(PlcHandle handle, int32_t on);
    PlcResult(QUELVO_CALL* sendString)(PlcHandle handle, const char* text);
    PlcResult(QUELVO_CALL* getM)(PlcHandle handle, char* text);
    // Null where the family has no D registers.
    PlcResult(QUELVO_CALL* getD)(PlcHandle handle, int32_t reg, int32_t* value);
    PlcResult(QUELVO_CALL* setD)(PlcHandle handle, int32_t reg, int32_t value);
    // Length of the bit text its getM gives: 160 for M0-M159, 16 for a 16-bit status.
    size_t statusTextLength;
};

// One row of the family table.
struct PlcFamily {
    RegistryRow links;
    CellRoute cell;
};

// The families, in the order of their console lines.
extern const PlcFamily* const kPlcFamilies[];
extern const size_t kPlcFamilyCount;

// The cell's own registry, announced after the families.
extern const RegistryRow kCellRegistryRow;
