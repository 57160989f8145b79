// The PlcType codes no family has, read from include/quelvo_vocabulary.h, for
// the tests that check an unknown type is refused: a new family's code never
// turns up among them. Header only: the fuzz harnesses use it too.
#pragma once

#include <stdint.h>

#include <set>
#include <vector>

#include "quelvo_vocabulary.h"

namespace plctypes {

// The three lowest codes from 0 up that no family has, then -1.
inline std::vector<int32_t> typesNoFamilyHas() {
#define QUELVO_PLCTYPES_VALUE(name, value) value,
    const std::set<int32_t> known = {QUELVO_PLC_TYPES(QUELVO_PLCTYPES_VALUE)};
#undef QUELVO_PLCTYPES_VALUE
    std::vector<int32_t> unknown;
    for (int32_t type = 0; unknown.size() < 3; ++type) {
        if (known.count(type) == 0) unknown.push_back(type);
    }
    unknown.push_back(-1);
    return unknown;
}

}  // namespace plctypes
