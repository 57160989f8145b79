// The cell's named operations, test mode and the decoded status.
#include <string.h>

#include "cell_records.h"
#include "quelvo_vocabulary.h"

// The named operations (QUELVO_CELL_COMMANDS and QUELVO_CELL_MODES in
// quelvo_vocabulary.h): each writes one fixed M bit. Commands write 1, mode
// setters the caller's value.
#define QUELVO_DEFINE_COMMAND(suffix, bit, name, help) \
    extern "C" PlcResult QUELVO_CALL quelvoPlc_##suffix(PlcHandle handle) { return quelvoPlc_setM(handle, bit, 1); }
#define QUELVO_DEFINE_MODE(suffix, bit, name, help)                                        \
    extern "C" PlcResult QUELVO_CALL quelvoPlc_##suffix(PlcHandle handle, int32_t value) { \
        return quelvoPlc_setM(handle, bit, value);                                         \
    }

// Each list row becomes one exported function. The functions do no lookup of their own, since
// quelvoPlc_setM checks the handle and returns its error.
QUELVO_CELL_COMMANDS(QUELVO_DEFINE_COMMAND)
QUELVO_CELL_MODES(QUELVO_DEFINE_MODE)

namespace {

// Picks the bit out of the list's row. This initializes a single constant, so the list must hold
// exactly one row.
#define QUELVO_TEST_MODE_BIT(suffix, bit, name, help, note) bit
const int32_t kTestModeBit = QUELVO_CELL_TEST_MODE(QUELVO_TEST_MODE_BIT);
#undef QUELVO_TEST_MODE_BIT

// Entry i is the member for flag i, the same index as in a route's statusPositions. Decoding and
// comparing both walk this table, so its order must stay.
int32_t PlcStatus::* const kStatusFlags[kCellStatusFlags] = {
    &PlcStatus::status0,  &PlcStatus::status1,  &PlcStatus::status2,  &PlcStatus::status3,
    &PlcStatus::status4,  &PlcStatus::status5,  &PlcStatus::status6,  &PlcStatus::status7,
    &PlcStatus::status8,  &PlcStatus::status9,  &PlcStatus::status10, &PlcStatus::status11,
    &PlcStatus::status12, &PlcStatus::status13, &PlcStatus::status14, &PlcStatus::status15,
};

// A text of another length than the family's leaves every flag 0.
void decodeStatus(const CellRoute& route, const char* text, PlcStatus* status) {
    memset(status, 0, sizeof *status);
    if (strlen(text) != route.statusTextLength) return;
    // The extra byte is the terminating zero.
    memcpy(status->bitText, text, route.statusTextLength + 1);
    for (int i = 0; i < kCellStatusFlags; ++i) {
        // If flag[3] is 7, status3 becomes 1 when text[7] is '1', and 0 for any other character.
        status->*kStatusFlags[i] = text[route.statusPositions.flag[i]] == '1' ? 1 : 0;
    }
}

}  // namespace

extern "C" PlcResult QUELVO_CALL quelvoPlc_setTestMode(PlcHandle handle, int32_t on) {
    return withCell(handle, [&](PlcHandle h, const CellRoute& route) {
        if (route.setTestMode) return route.setTestMode(h, on);
        return route.setM(h, kTestModeBit, on);
    });
}

// The pointer is tested before the cell's look-up; a failed read leaves the record as it was.
extern "C" PlcResult QUELVO_CALL quelvoPlc_getPlcStatus(PlcHandle handle, PlcStatus* status) {
    if (!status) return PLC_INVALID_ARGUMENT;
    return withCell(handle, [&](PlcHandle h, const CellRoute& route) -> PlcResult {
        char text[kLongestStatusText + 1];
        memset(text, 0, sizeof text);
        PlcResult result = route.getM(h, text);
        if (result != PLC_OK) return result;
        text[kLongestStatusText] = 0;
        // Decoded aside, so that the caller's record changes in one step.
        PlcStatus decoded;
        decodeStatus(route, text, &decoded);
        memcpy(status, &decoded, sizeof decoded);
        return PLC_OK;
    });
}

// Gives 1 when all flags match, and 0 when one differs or either pointer is null. The bit texts
// are not compared.
extern "C" int32_t QUELVO_CALL quelvoPlc_comparePlcStatus(const PlcStatus* a, const PlcStatus* b) {
    if (!a || !b) return 0;
    for (int32_t PlcStatus::*flag : kStatusFlags) {
        if (a->*flag != b->*flag) return 0;
    }
    return 1;
}
