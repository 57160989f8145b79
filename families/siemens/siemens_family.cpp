// The Siemens family's row of the family table.
#include "family.h"
#include "siemens_link.h"

HandleRegistry siemensRegistry = registryFor<SiemensLink>();
const TraceLines kSiemensTraceLines = QUELVO_TRACE_LINES("siemens plc");

extern const PlcFamily kSiemensFamily;  // listed in the family table
const PlcFamily kSiemensFamily = {
    {"siemensPlc", &siemensRegistry, &kSiemensCloser},
    // getM gives the 16 bits of the status.
    {PLC_TYPE_SIEMENS, openSiemensLink, siemensPlc_close, siemensCellSetM, siemensCellSetTestMode,
     siemensPlc_sendString, siemensPlc_getM, nullptr, nullptr, 16},
};
