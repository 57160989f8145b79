// The lines each family traces a failed exchange with, by the family's type,
// from the constants its exchange passes to the trace.
#pragma once

#include "tests/support/library_records.h"

// Null for a type no family has.
inline const TraceLines* traceLinesOf(int32_t type) {
    static const struct {
        int32_t type;
        const TraceLines* lines;
    } kTraces[] = {
        {PLC_TYPE_MITSUBISHI, &kFxTraceLines},
        {PLC_TYPE_MITSUBISHI_FX5U, &kFx5uTraceLines},
        {PLC_TYPE_SIEMENS, &kSiemensTraceLines},
    };
    for (const auto& row : kTraces) {
        if (row.type == type) return row.lines;
    }
    return nullptr;
}
