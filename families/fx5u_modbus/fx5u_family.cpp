// The FX5U family's row of the family table.
#include "family.h"
#include "fx5u_link.h"

HandleRegistry fx5uRegistry = registryFor<Fx5uLink>();
const TraceLines kFx5uTraceLines = QUELVO_TRACE_LINES("mitsubishiFX5U plc");

extern const PlcFamily kFx5uFamily;  // listed in the family table
const PlcFamily kFx5uFamily = {
    {"mitsubishiFX5UPlc", &fx5uRegistry, &kFx5uCloser},
    {PLC_TYPE_MITSUBISHI_FX5U, openFx5uLink, mitsubishiFX5UPlc_close, mitsubishiFX5UPlc_setM, nullptr,
     mitsubishiFX5UPlc_sendString, mitsubishiFX5UPlc_getM, mitsubishiFX5UPlc_getD, mitsubishiFX5UPlc_setD, 160},
};
