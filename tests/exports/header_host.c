/* A host of quelvo.h alone, as a C or C++ user writes one: every dialect from
   C89 to C++17 compiles it cleanly (header_dialects.sh). */
#include "quelvo.h"

typedef PlcResult(QUELVO_CALL* CellOpen)(PlcHandle* handle, PlcType type, const char* address);

int quelvoHeaderHost(void);

int quelvoHeaderHost(void) {
    CellOpen open = quelvoPlc_open;
    PlcHandle cell = 0;
    PlcStatus before;
    PlcStatus after;
    int32_t value = 0;
    const uint8_t enq[1] = {5};
    char text[161];
    if (open(&cell, PLC_TYPE_MITSUBISHI_FX5U, "127.0.0.1:502") != PLC_OK) return PLC_FAILED;
    if (quelvoPlc_getPlcStatus(cell, &before) != PLC_OK || quelvoPlc_openDoor(cell) != PLC_OK) return PLC_FAILED;
    if (quelvoPlc_getData(cell, 100, &value) == PLC_TIMEOUT) return PLC_TIMEOUT;
    if (mitsubishiPlc_sendBytes(cell, enq, 1) == PLC_INVALID_HANDLE && mitsubishiFX5UPlc_getM(cell, text) == PLC_OK)
        return PLC_OK;
    if (quelvoPlc_getPlcStatus(cell, &after) != PLC_OK) return PLC_FAILED;
    quelvoPlc_close(cell);
    return quelvoPlc_comparePlcStatus(&before, &after) + after.status1 + (int)sizeof(PlcStatusLayoutCheck);
}
