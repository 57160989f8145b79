// The Siemens family's row of the family table.
#include "family.h"
#include "siemens_link.h"

HandleRegistry siemensRegistry = registryFor<SiemensLink>();
const TraceLines kSiemensTraceLines = QUELVO_TRACE_LINES("siemens plc");

extern const PlcFamily kSiemensFamily;  // listed in the family table
const PlcFamily kSiemensFamily = {
    .kindName = "siemens",
    .links =
        {
            .consoleName = "siemensPlc",
            .registry = &siemensRegistry,
            .closer = &kSiemensCloser,
        },
    .cell =
        {
            .type = PLC_TYPE_SIEMENS,
            .open = openSiemensLink,
            .setM = siemensCellSetM,
            .setTestMode = siemensCellSetTestMode,
            .sendString = siemensPlc_sendString,
            .getM = siemensPlc_getM,
            // The program's status word: flag k is bit k.
            .statusTextLength = kSiemensStatusTextLength,
            .statusPositions = {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
            .hasDRegisters = false,
            .getD = nullptr,
            .setD = nullptr,
        },
};
