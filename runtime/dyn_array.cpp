// DynArray core: creation, destruction, growth, the erase step and the
// operations the registries use.
#include <string.h>

#include "dyn_array_internal.h"
#include "platform/platform.h"

namespace {

// The byte size of n elements; what does not fit 32 bits becomes a request
// that the allocator refuses.
size_t storageBytes(uint32_t n, uint32_t elemSize) {
    uint64_t bytes = static_cast<uint64_t>(n) * elemSize;
    if (bytes > 0xFFFFFFFFull) bytes = 0xFFFFFFFFull;
    return static_cast<size_t>(bytes);
}

uint8_t* slot(DynArray* arr, uint32_t i) { return arr->data + static_cast<size_t>(i) * arr->elemSize; }

void setRelease(DynArray* arr, DynArrayReleaseFn release) {
    if (!arr) return;
    arr->release = release;
}

void releaseAll(DynArray* arr) {
    if (!arr->release) return;
    for (uint32_t i = 0; i < arr->count; ++i) arr->release(slot(arr, i));
}

void clear(DynArray* arr) {
    if (!arr) return;
    releaseAll(arr);
    memset(arr->data, 0, storageBytes(arr->capacity, arr->elemSize));
    arr->count = 0;
}

void shrinkToFit(DynArray* arr) {
    if (!arr || arr->count == 0 || arr->count == arr->capacity) return;
    void* storage = platformOps().reallocate(arr->data, storageBytes(arr->count, arr->elemSize));
    if (!storage) return;
    arr->data = static_cast<uint8_t*>(storage);
    arr->capacity = arr->count;
}

void append(DynArray* arr, const void* element) {
    if (!arr || !element) return;
    // An element inside the array's own storage is found again after growth moved it.
    const uint8_t* source = static_cast<const uint8_t*>(element);
    size_t used = static_cast<size_t>(arr->count) * arr->elemSize;
    uintptr_t start = reinterpret_cast<uintptr_t>(arr->data);
    uintptr_t at = reinterpret_cast<uintptr_t>(source);
    bool inside = at >= start && at < start + used;
    size_t offset = inside ? static_cast<size_t>(at - start) : 0;
    if (!dynArrayGrowFor(arr, 1)) return;
    if (inside) source = arr->data + offset;
    memcpy(slot(arr, arr->count), source, arr->elemSize);
    arr->count += 1;
}

void removeFirst(DynArray* arr, const void* key, DynArrayCompareFn compare) {
    if (!arr || !key || !compare) return;
    for (uint32_t i = 0; i < arr->count; ++i) {
        if (compare(slot(arr, i), key, arr->elemSize) == 0) {
            dynArrayEraseStep(arr, i, 1);
            return;
        }
    }
}

}  // namespace

bool dynArrayGrowFor(DynArray* arr, uint32_t adding) {
    uint64_t needed = static_cast<uint64_t>(arr->count) + adding;
    // Counts beyond 32 bits are outside what the array holds.
    if (needed > 0xFFFFFFFFull) return false;
    if (needed <= arr->capacity) return true;
    uint64_t step = 4096 / arr->elemSize;
    uint64_t capacity = needed;
    if (step != 0) capacity = (needed + step - 1) - ((needed + step - 1) % step);
    if (capacity > 0xFFFFFFFFull) return false;
    void* storage = platformOps().reallocate(arr->data, storageBytes(static_cast<uint32_t>(capacity), arr->elemSize));
    if (!storage) return false;
    arr->data = static_cast<uint8_t*>(storage);
    arr->capacity = static_cast<uint32_t>(capacity);
    return true;
}

void dynArrayEraseStep(DynArray* arr, uint32_t i, uint32_t k) {
    if (arr->release) {
        for (uint32_t j = i; j < i + k; ++j) arr->release(slot(arr, j));
    }
    uint32_t following = arr->count - (i + k);
    if (following > 0) memmove(slot(arr, i), slot(arr, i + k), storageBytes(following, arr->elemSize));
    arr->count -= k;
    memset(slot(arr, arr->count), 0, storageBytes(k, arr->elemSize));
}

DynArray* dynArray_create(uint32_t capacity, uint32_t elemSize) {
    if (capacity == 0 || elemSize == 0) return nullptr;
    DynArray* arr = static_cast<DynArray*>(platformOps().allocate(sizeof(DynArray)));
    if (!arr) return nullptr;
    memset(arr, 0, sizeof *arr);
    size_t bytes = storageBytes(capacity, elemSize);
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
    arr->setRelease = setRelease;
    arr->clear = clear;
    arr->shrinkToFit = shrinkToFit;
    arr->append = append;
    arr->removeFirst = removeFirst;
    dynArrayFillExtendedSlots(arr);
    return arr;
}

void dynArray_destroy(DynArray* arr) {
    if (!arr) return;
    releaseAll(arr);
    platformOps().release(arr->data);
    memset(arr, 0, sizeof *arr);
    platformOps().release(arr);
}
