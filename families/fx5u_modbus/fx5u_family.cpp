// The FX5U family's row of the family table.
#include "family.h"
#include "fx5u_frames.h"
#include "fx5u_link.h"

// Presents the family to code that works through the family table: the registry of its open links,
// the closer and the functions of a cell. The row and the exports use the same registry, so either
// side finds links opened by the other.
HandleRegistry fx5uRegistry = registryFor<Fx5uLink>();
const TraceLines kFx5uTraceLines = QUELVO_TRACE_LINES("mitsubishiFX5U plc");

extern const PlcFamily kFx5uFamily;  // listed in the family table
const PlcFamily kFx5uFamily = {
    .kindName = "fx5u",
    .links =
        {
            .consoleName = "mitsubishiFX5UPlc",
            .registry = &fx5uRegistry,
            .closer = &kFx5uCloser,
        },
    .cell =
        {
            .type = PLC_TYPE_MITSUBISHI_FX5U,
            .open = openFx5uLink,
            .setM = mitsubishiFX5UPlc_setM,
            .setTestMode = nullptr,
            .sendString = mitsubishiFX5UPlc_sendString,
            .getM = mitsubishiFX5UPlc_getM,
            .statusTextLength = kFx5uMTextBits,
            .statusPositions = kMBitStatusPositions,
            .hasDRegisters = true,
            .getD = mitsubishiFX5UPlc_getD,
            .setD = mitsubishiFX5UPlc_setD,
        },
};
