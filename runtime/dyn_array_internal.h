// Shared steps of the DynArray operations: growth, the erase step, and the
// slots that live in dyn_array_ops.cpp.
#pragma once

#include "dyn_array.h"

// Grows the storage so that `adding` more elements fit; false when the array
// could not grow (it is then unchanged).
bool dynArrayGrowFor(DynArray* arr, uint32_t adding);
// Removes k elements from index i (i + k <= count): release, move, zero.
void dynArrayEraseStep(DynArray* arr, uint32_t i, uint32_t k);
// Fills the slots that are not part of the core.
void dynArrayFillExtendedSlots(DynArray* arr);
