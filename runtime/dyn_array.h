// DynArray: the growable array of fixed-size elements that the registries are
// built on. Each instance carries its own table of 29 operations.
#pragma once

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

    // The operation table, slots 1 to 29.
    void (*setRelease)(DynArray* arr, DynArrayReleaseFn release);
    void (*clear)(DynArray* arr);
    void (*shrinkToFit)(DynArray* arr);
    void* (*at)(DynArray* arr, uint32_t index);
    void (*replace)(DynArray* arr, uint32_t index, const void* element);
    void (*append)(DynArray* arr, const void* element);
    void (*appendMany)(DynArray* arr, const void* element, ...);
    void (*appendN)(DynArray* arr, const void* first, uint32_t n);
    void (*insert)(DynArray* arr, uint32_t index, const void* element);
    void (*insertMany)(DynArray* arr, uint32_t index, const void* element, ...);
    void (*insertN)(DynArray* arr, uint32_t index, const void* first, uint32_t n);
    void (*removeFirst)(DynArray* arr, const void* key, DynArrayCompareFn compare);
    void (*retainIf)(DynArray* arr, void* context, DynArrayKeepFn keep);
    void (*eraseAt)(DynArray* arr, uint32_t index);
    void (*eraseRange)(DynArray* arr, uint32_t index, uint32_t n);
    int32_t (*contains)(DynArray* arr, const void* key, DynArrayCompareFn compare);
    int32_t (*indexOf)(DynArray* arr, const void* key, DynArrayCompareFn compare);
    int32_t (*lastIndexOf)(DynArray* arr, const void* key, DynArrayCompareFn compare);
    void* (*find)(DynArray* arr, DynArrayMatchFn match);
    DynArray* (*copyMatching)(DynArray* arr, DynArrayMatchFn match);
    void (*sort)(DynArray* arr, DynArrayCompareFn compare);
    void (*sortDescending)(DynArray* arr, DynArrayCompareFn compare);
    void (*reverse)(DynArray* arr);
    void (*unique)(DynArray* arr, DynArrayCompareFn compare);
    void* (*min)(DynArray* arr, DynArrayCompareFn compare);
    void* (*max)(DynArray* arr, DynArrayCompareFn compare);
    DynArray* (*difference)(DynArray* arr, DynArray* other, DynArrayCompareFn compare);
    DynArray* (*unionWith)(DynArray* arr, DynArray* other, DynArrayCompareFn compare);
    DynArray* (*intersection)(DynArray* arr, DynArray* other, DynArrayCompareFn compare);
};

DynArray* dynArray_create(uint32_t capacity, uint32_t elemSize);
void dynArray_destroy(DynArray* arr);
