// Helpers of the DynArray operation tests: arrays of 32-bit integers, a
// comparator and a release callback that records what it released.
#pragma once

#include <string.h>

#include <initializer_list>
#include <vector>

#include "runtime/dyn_array.h"

namespace ops_test {

inline int32_t readInt(const void* element) {
    int32_t v;
    memcpy(&v, element, 4);
    return v;
}

// Orders by the leading 32-bit integer of an element, whatever its size.
inline int32_t compareInts(const void* element, const void* other, uint32_t) {
    int32_t a = readInt(element), b = readInt(other);
    return a == b ? 0 : (a < b ? -1 : 1);
}

// The leading integers of the elements the array released, in order.
inline std::vector<int32_t>& released() {
    static std::vector<int32_t> values;
    return values;
}
inline void recordRelease(void* element) { released().push_back(readInt(element)); }

inline std::vector<int32_t> contents(const DynArray* arr) {
    std::vector<int32_t> out(arr->count);
    if (arr->count) memcpy(out.data(), arr->data, arr->count * 4u);
    return out;
}

// True when every slot from count to capacity - 1 holds zero bytes.
inline bool tailIsZero(const DynArray* arr, uint32_t upTo) {
    for (size_t b = static_cast<size_t>(arr->count) * arr->elemSize; b < static_cast<size_t>(upTo) * arr->elemSize;
         ++b) {
        if (arr->data[b] != 0) return false;
    }
    return true;
}

inline DynArray* intsArray(std::initializer_list<int32_t> values, uint32_t capacity = 0) {
    DynArray* arr =
        dynArray_create(capacity ? capacity : (values.size() ? static_cast<uint32_t>(values.size()) : 1), 4);
    for (int32_t v : values) arr->append(arr, &v);
    return arr;
}

}  // namespace ops_test
