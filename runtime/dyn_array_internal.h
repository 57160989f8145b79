// The storage steps every DynArray operation builds on: element addresses,
// growth, the erase step, and the record without its operations.
#pragma once

#include <stddef.h>

#include "dyn_array.h"

inline uint8_t* dynArraySlot(DynArray* arr, uint64_t i) { return arr->data + static_cast<size_t>(i) * arr->elemSize; }

// Where a source of `bytes` bytes starts inside the array's elements and lies
// wholly within them, its offset there: growth moves the storage and insertion
// moves the elements, so such a source is found again by offset.
inline bool dynArraySourceOffset(const DynArray* arr, const void* source, size_t bytes, size_t* offset) {
    uintptr_t begin = reinterpret_cast<uintptr_t>(arr->data);
    uintptr_t end = begin + static_cast<size_t>(arr->count) * arr->elemSize;
    uintptr_t address = reinterpret_cast<uintptr_t>(source);
    if (!arr->data || address < begin || address >= end || bytes > end - address) return false;
    *offset = address - begin;
    return true;
}

// The byte size of n elements; what does not fit 32 bits becomes a request
// that the allocator refuses.
size_t dynArrayStorageBytes(uint32_t n, uint32_t elemSize);
// Grows the storage so that `adding` more elements fit; false when the array
// could not grow (it is then unchanged).
bool dynArrayGrowFor(DynArray* arr, uint32_t adding);
// Removes k elements from index i (i + k <= count): release, move, zero.
void dynArrayEraseStep(DynArray* arr, uint32_t i, uint32_t k);
// Calls the release function on every element.
void dynArrayReleaseAll(DynArray* arr);
// A zeroed record with zeroed storage for `capacity` elements and no
// operations; nullptr when either cannot be had.
DynArray* dynArrayAllocate(uint32_t capacity, uint32_t elemSize);
// Releases the storage and the record (not the elements).
void dynArrayFree(DynArray* arr);
