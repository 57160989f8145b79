// DynArray: the growable array of fixed-size elements that the registries are
// built on. Each instance carries its own table of 29 operations.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct DynArray;

typedef void (*DynArrayReleaseFn)(void* element);
typedef int32_t (*DynArrayCompareFn)(const void* element, const void* other, uint32_t elemSize);
typedef int32_t (*DynArrayKeepFn)(const void* element, void* context, uint32_t elemSize);
typedef int32_t (*DynArrayMatchFn)(const void* element);

struct DynArray {
    uint8_t* data;
    uint32_t elemSize;
    uint32_t capacity;
    uint32_t count;
    DynArrayReleaseFn release;

    // The operation table, slots 1 to 29, filled by dynArray_create. Null
    // arrays and out-of-range indexes are ignored (or give null / -1).
    void (*setRelease)(DynArray* arr, DynArrayReleaseFn release);         // 1: called on each element that leaves
    void (*clear)(DynArray* arr);                                         // 2: release all, keep the storage
    void (*shrinkToFit)(DynArray* arr);                                   // 3: capacity down to the count
    void* (*at)(DynArray* arr, uint32_t index);                           // 4: the element's address
    void (*replace)(DynArray* arr, uint32_t index, const void* element);  // 5: release, then overwrite
    void (*append)(DynArray* arr, const void* element);                   // 6: one element at the end
    void (*appendMany)(DynArray* arr, const void* element, ...);          // 7: null-ended list at the end
    void (*appendN)(DynArray* arr, const void* first, uint32_t n);        // 8: n contiguous at the end
    void (*insert)(DynArray* arr, uint32_t index, const void* element);   // 9: one element before index
    void (*insertMany)(DynArray* arr, uint32_t index, const void* element, ...);        // 10: null-ended list
    void (*insertN)(DynArray* arr, uint32_t index, const void* first, uint32_t n);      // 11: n contiguous
    void (*removeFirst)(DynArray* arr, const void* key, DynArrayCompareFn compare);     // 12: first equal one
    void (*retainIf)(DynArray* arr, void* context, DynArrayKeepFn keep);                // 13: drop what keep refuses
    void (*eraseAt)(DynArray* arr, uint32_t index);                                     // 14: one element
    void (*eraseRange)(DynArray* arr, uint32_t index, uint32_t n);                      // 15: n, cut at the end
    int32_t (*contains)(DynArray* arr, const void* key, DynArrayCompareFn compare);     // 16: 1 or 0
    int32_t (*indexOf)(DynArray* arr, const void* key, DynArrayCompareFn compare);      // 17: first, or -1
    int32_t (*lastIndexOf)(DynArray* arr, const void* key, DynArrayCompareFn compare);  // 18: last, or -1
    void* (*find)(DynArray* arr, DynArrayMatchFn match);                                // 19: first that matches (0)
    DynArray* (*copyMatching)(DynArray* arr, DynArrayMatchFn match);                    // 20: new array of the matches
    void (*sort)(DynArray* arr, DynArrayCompareFn compare);                             // 21: ascending, in place
    void (*sortDescending)(DynArray* arr, DynArrayCompareFn compare);                   // 22: descending, in place
    void (*reverse)(DynArray* arr);                                                     // 23: order reversed
    void (*unique)(DynArray* arr, DynArrayCompareFn compare);                           // 24: later equal ones erased
    void* (*min)(DynArray* arr, DynArrayCompareFn compare);  // 25: smallest, earliest on ties
    void* (*max)(DynArray* arr, DynArrayCompareFn compare);  // 26: largest, earliest on ties
    DynArray* (*difference)(DynArray* arr, DynArray* other, DynArrayCompareFn compare);    // 27: new, arr - other
    DynArray* (*unionWith)(DynArray* arr, DynArray* other, DynArrayCompareFn compare);     // 28: new, arr + other
    DynArray* (*intersection)(DynArray* arr, DynArray* other, DynArrayCompareFn compare);  // 29: new, in both
};

// The 29 slots and nothing else follow the five fields: a slot added or lost
// shows here, and in the one place that fills them (dyn_array.cpp).
static_assert(sizeof(DynArray) == offsetof(DynArray, setRelease) + 29 * sizeof(void (*)()),
              "DynArray holds 29 operation slots");

DynArray* dynArray_create(uint32_t capacity, uint32_t elemSize);
void dynArray_destroy(DynArray* arr);
