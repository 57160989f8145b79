// The FX programming-port family's row of the family table.
#include "family.h"
#include "fx_frames.h"
#include "fx_link.h"

// Makes the programming-port links available through the family table, with their registry, their
// closer and the operations a cell calls. Those operations are the exported functions themselves,
// except that open is openFxLink, which can also return the new link held.
HandleRegistry fxRegistry = registryFor<FxLink>();
const TraceLines kFxTraceLines = QUELVO_TRACE_LINES("mitsubishi plc");

extern const PlcFamily kFxFamily;  // listed in the family table
const PlcFamily kFxFamily = {
    .kindName = "fx",
    .links =
        {
            .consoleName = "mitsubishiPlc",
            .registry = &fxRegistry,
            .closer = &kFxCloser,
        },
    .cell =
        {
            .type = PLC_TYPE_MITSUBISHI,
            .open = openFxLink,
            .setM = mitsubishiPlc_setM,
            .setTestMode = nullptr,
            .sendString = mitsubishiPlc_sendString,
            .getM = mitsubishiPlc_getM,
            .statusTextLength = kFxMTextBits,
            .statusPositions = kMBitStatusPositions,
            .hasDRegisters = true,
            .getD = mitsubishiPlc_getD,
            .setD = mitsubishiPlc_setD,
        },
};
