// The FX programming-port family's row of the family table.
#include "family.h"
#include "fx_link.h"

HandleRegistry fxRegistry = registryFor<FxLink>();
const TraceLines kFxTraceLines = QUELVO_TRACE_LINES("mitsubishi plc");

extern const PlcFamily kFxFamily;  // listed in the family table
const PlcFamily kFxFamily = {
    {"mitsubishiPlc", &fxRegistry, &kFxCloser},
    {PLC_TYPE_MITSUBISHI, openFxLink, mitsubishiPlc_close, mitsubishiPlc_setM, nullptr, mitsubishiPlc_sendString,
     mitsubishiPlc_getM, mitsubishiPlc_getD, mitsubishiPlc_setD, 160},
};
