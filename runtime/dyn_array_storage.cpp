// DynArray storage: the steps the operations share, with no operation of its own.
#include <string.h>

#include "dyn_array_internal.h"
#include "platform/platform.h"

// Sizes, grows, erases from and frees the element storage of a DynArray. Byte counts are worked
// out in 64 bits and capped at the 32-bit maximum, and storage comes from the platform operations.
// Growth raises only the capacity and leaves count to the caller. Freeing does not release the
// elements, so dynArrayReleaseAll has to run before dynArrayFree when they hold something.
size_t dynArrayStorageBytes(uint32_t n, uint32_t elemSize) {
    uint64_t bytes = static_cast<uint64_t>(n) * elemSize;
    if (bytes > 0xFFFFFFFFull) bytes = 0xFFFFFFFFull;
    return static_cast<size_t>(bytes);
}

bool dynArrayGrowFor(DynArray* arr, uint32_t adding) {
    uint64_t needed = static_cast<uint64_t>(arr->count) + adding;
    // Counts beyond 32 bits are outside what the array holds.
    if (needed > 0xFFFFFFFFull) return false;
    if (needed <= arr->capacity) return true;
    uint64_t step = 4096 / arr->elemSize;
    uint64_t capacity = needed;
    // Rounds up to a multiple of the elements that fit 4096 bytes: with 24-byte elements step is
    // 170, so 171 needed gives 340. Larger elements than 4096 bytes make step 0 and get exactly
    // what is needed.
    if (step != 0) capacity = (needed + step - 1) - ((needed + step - 1) % step);
    if (capacity > 0xFFFFFFFFull) return false;
    void* storage =
        platformOps().reallocate(arr->data, dynArrayStorageBytes(static_cast<uint32_t>(capacity), arr->elemSize));
    if (!storage) return false;
    arr->data = static_cast<uint8_t*>(storage);
    arr->capacity = static_cast<uint32_t>(capacity);
    return true;
}

void dynArrayEraseStep(DynArray* arr, uint32_t i, uint32_t k) {
    if (arr->release) {
        for (uint32_t j = i; j < i + k; ++j) arr->release(dynArraySlot(arr, j));
    }
    // With count 5, i 1 and k 2, two elements follow: slots 3 and 4 move to 1 and 2, count becomes
    // 3, and slots 3 and 4 are zeroed.
    uint32_t following = arr->count - (i + k);
    if (following > 0) {
        memmove(dynArraySlot(arr, i), dynArraySlot(arr, i + k), dynArrayStorageBytes(following, arr->elemSize));
    }
    arr->count -= k;
    memset(dynArraySlot(arr, arr->count), 0, dynArrayStorageBytes(k, arr->elemSize));
}

void dynArrayReleaseAll(DynArray* arr) {
    if (!arr->release) return;
    for (uint32_t i = 0; i < arr->count; ++i) arr->release(dynArraySlot(arr, i));
}

DynArray* dynArrayAllocate(uint32_t capacity, uint32_t elemSize) {
    // dynArrayGrowFor divides by elemSize, so a record must never carry 0 there.
    if (capacity == 0 || elemSize == 0) return nullptr;
    DynArray* arr = static_cast<DynArray*>(platformOps().allocate(sizeof(DynArray)));
    if (!arr) return nullptr;
    memset(arr, 0, sizeof *arr);
    size_t bytes = dynArrayStorageBytes(capacity, elemSize);
    arr->data = static_cast<uint8_t*>(platformOps().allocate(bytes));
    if (!arr->data) {
        platformOps().release(arr);
        return nullptr;
    }
    memset(arr->data, 0, bytes);
    arr->elemSize = elemSize;
    arr->capacity = capacity;
    arr->count = 0;
    arr->release = nullptr;
    return arr;
}

void dynArrayFree(DynArray* arr) {
    platformOps().release(arr->data);
    memset(arr, 0, sizeof *arr);
    platformOps().release(arr);
}
