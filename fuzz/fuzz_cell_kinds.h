// The cells the cell harness opens, one chosen by the input's first byte:
// every family's type, the FX family over TCP and over a serial line.
// family_tables_test names a family of the family table that has no row here.
#pragma once

#include "quelvo.h"

namespace fuzzcell {

struct Kind {
    PlcType type;
    const char* address;
};

inline constexpr Kind kKinds[] = {
    {PLC_TYPE_MITSUBISHI, "127.0.0.1:5000"},
    {PLC_TYPE_MITSUBISHI, "COM4:9600"},
    {PLC_TYPE_SIEMENS, "127.0.0.1:2000"},
    {PLC_TYPE_MITSUBISHI_FX5U, "127.0.0.1:502"},
};
inline constexpr size_t kKindCount = sizeof kKinds / sizeof kKinds[0];

}  // namespace fuzzcell
