// The DynArray operations, and the one place that assembles their table.
#include <stdarg.h>
#include <string.h>

#include "dyn_array_internal.h"
#include "platform/platform.h"

namespace {

uint8_t* slot(DynArray* arr, uint64_t i) { return dynArraySlot(arr, i); }

// Elements already stored are covered too, because the callback is looked up when an element
// leaves, not when it enters. Passing null switches it off.
void setRelease(DynArray* arr, DynArrayReleaseFn release) {
    if (!arr) return;
    arr->release = release;
}

// The callbacks run before the wipe because they are handed the address of each element and may
// read it. The wipe spans the whole capacity, not just the counted part.
void clear(DynArray* arr) {
    if (!arr) return;
    dynArrayReleaseAll(arr);
    memset(arr->data, 0, dynArrayStorageBytes(arr->capacity, arr->elemSize));
    arr->count = 0;
}

// An empty array returns early and so keeps its full capacity.
void shrinkToFit(DynArray* arr) {
    if (!arr || arr->count == 0 || arr->count == arr->capacity) return;
    // The result goes into a local first, so that a null leaves data and capacity describing the
    // old storage.
    void* storage = platformOps().reallocate(arr->data, dynArrayStorageBytes(arr->count, arr->elemSize));
    if (!storage) return;
    arr->data = static_cast<uint8_t*>(storage);
    arr->capacity = arr->count;
}

void append(DynArray* arr, const void* element) {
    if (!arr || !element) return;
    // An element inside the array's own storage is found again after growth
    // moved it; only its first byte need lie among the elements.
    size_t offset = 0;
    // The offset has to be taken before the growth below, while the address can still be compared
    // with the current storage.
    bool inside = dynArraySourceOffset(arr, element, 1, &offset);
    if (!dynArrayGrowFor(arr, 1)) return;
    const void* source = inside ? arr->data + offset : element;
    memcpy(slot(arr, arr->count), source, arr->elemSize);
    arr->count += 1;
}

// The stored element is the first argument of compare and the key the second. The loop ends at the
// first erase, so it does not go on over shifted elements.
void removeFirst(DynArray* arr, const void* key, DynArrayCompareFn compare) {
    if (!arr || !key || !compare) return;
    for (uint32_t i = 0; i < arr->count; ++i) {
        if (compare(slot(arr, i), key, arr->elemSize) == 0) {
            dynArrayEraseStep(arr, i, 1);
            return;
        }
    }
}

// Inserts n contiguous elements at index (index <= count), all or nothing.
bool insertBlock(DynArray* arr, uint32_t index, const void* first, uint32_t n) {
    // Nothing is checked here: the callers guarantee a non-null array and source and an index no
    // greater than count.
    size_t elemSize = arr->elemSize;
    size_t bytes = static_cast<size_t>(n) * elemSize;
    size_t offset = 0;
    bool inside = dynArraySourceOffset(arr, first, bytes, &offset);
    // Growth is the one step that can fail, and it comes before any element is moved, which is
    // what makes the insertion all or nothing.
    if (!dynArrayGrowFor(arr, n)) return false;
    size_t at = static_cast<size_t>(index) * elemSize;
    size_t following = static_cast<size_t>(arr->count - index) * elemSize;
    // Opens the gap. It needs memmove because the old and new places overlap when the tail is
    // longer than the block. Inserting at the end leaves no tail to move.
    if (following > 0) memmove(arr->data + at + bytes, arr->data + at, following);
    if (!inside) {
        memcpy(arr->data + at, first, bytes);
    } else if (offset + bytes <= at) {
        // The source ends at or before the gap, so opening the gap did not move it.
        memmove(arr->data + at, arr->data + offset, bytes);
    } else if (offset >= at) {
        // The source lay at or behind the insertion point and moved up with the tail. Inserting C
        // of "A B C" at index 0 first gives "_ A B C", so C is read from slot 2 + 1 = 3.
        memmove(arr->data + at, arr->data + offset + bytes, bytes);
    } else {
        // The source straddles the insertion point: its upper part moved up.
        size_t lower = at - offset;
        // With one-byte elements "A B C D", inserting the two from slot 1 at index 2 opens "A B _
        // _ C D". Here lower is 1: B is copied from slot 1 to slot 2, then C from slot 4 to slot
        // 3, giving "A B B C C D".
        memmove(arr->data + at, arr->data + offset, lower);
        memmove(arr->data + at + lower, arr->data + at + bytes, bytes - lower);
    }
    arr->count += n;
    return true;
}

// The result points into the storage, so it goes stale once an operation moves the storage or
// shifts the elements.
void* at(DynArray* arr, uint32_t index) {
    if (!arr || index >= arr->count) return nullptr;
    return slot(arr, index);
}

void replace(DynArray* arr, uint32_t index, const void* element) {
    if (!arr || index >= arr->count || !element) return;
    uint8_t* target = slot(arr, index);
    // Replacing an element with itself must stop before the release, or the slot would keep an
    // element that was already released.
    if (element == target) return;
    if (arr->release) arr->release(target);
    memmove(target, element, arr->elemSize);
}

// Where the elements lay when a list call began: the caller took its addresses
// then, and growth during the call may have moved the storage since. Such an
// address names the same slot in the current storage.
struct StorageAtStart {
    // Declared before end because members are initialized in declaration order and end is computed
    // from begin.
    uintptr_t begin;
    uintptr_t end;
    explicit StorageAtStart(const DynArray* arr)
        : begin(reinterpret_cast<uintptr_t>(arr->data)), end(begin + static_cast<size_t>(arr->count) * arr->elemSize) {}
    const void* follow(const DynArray* arr, const void* element) const {
        uintptr_t address = reinterpret_cast<uintptr_t>(element);
        // Addresses outside the old elements, and all addresses while the storage has not moved,
        // stay as they are. Otherwise the distance is kept: with begin 1000 and the storage now at
        // 5000, address 1008 becomes 5008.
        if (address < begin || address >= end || reinterpret_cast<uintptr_t>(arr->data) == begin) return element;
        return arr->data + (address - begin);
    }
};

void appendMany(DynArray* arr, const void* element, ...) {
    if (!arr || !element) return;
    StorageAtStart start(arr);
    va_list list;
    va_start(list, element);
    // The list must end with a null of pointer type, since each argument is read as a const void*.
    // An element that could not be added does not stop the ones after it.
    for (const void* e = element; e; e = va_arg(list, const void*)) {
        insertBlock(arr, arr->count, start.follow(arr, e), 1);
    }
    va_end(list);
}

void appendN(DynArray* arr, const void* first, uint32_t n) {
    if (!arr || !first || n == 0) return;
    insertBlock(arr, arr->count, first, n);
}

void insert(DynArray* arr, uint32_t index, const void* element) {
    if (!arr || index > arr->count || !element) return;
    insertBlock(arr, index, element, 1);
}

void insertMany(DynArray* arr, uint32_t index, const void* element, ...) {
    if (!arr || index > arr->count || !element) return;
    StorageAtStart start(arr);
    va_list list;
    va_start(list, element);
    // The position advances even past an element that could not be inserted.
    uint64_t p = index;
    for (const void* e = element; e; e = va_arg(list, const void*), ++p) {
        // With count 3 and index 3, a failed first insertion leaves p at 4, past the end, so the
        // rest are skipped. From index 1 the next element would still go in at 2. The 64-bit p
        // cannot wrap, and the check makes the cast lossless.
        if (p <= arr->count) insertBlock(arr, static_cast<uint32_t>(p), start.follow(arr, e), 1);
    }
    va_end(list);
}

void insertN(DynArray* arr, uint32_t index, const void* first, uint32_t n) {
    if (!arr || index > arr->count || !first || n == 0) return;
    insertBlock(arr, index, first, n);
}

// The context must be non-null even for a keep function that ignores it, otherwise nothing
// happens.
void retainIf(DynArray* arr, void* context, DynArrayKeepFn keep) {
    if (!arr || !context || !keep) return;
    uint32_t kept = 0;
    for (uint32_t i = 0; i < arr->count; ++i) {
        uint8_t* element = slot(arr, i);
        if (keep(element, context, arr->elemSize) != 0) {
            // Survivors close up in their original order. As kept never exceeds i, a differing
            // slot lies lower and does not overlap, so memcpy will do.
            if (kept != i) memcpy(slot(arr, kept), element, arr->elemSize);
            ++kept;
        } else if (arr->release) {
            arr->release(element);
        }
    }
    if (kept < arr->count) {
        // The tail holds only leftover bytes of elements that were moved down or already released,
        // so it is wiped without calling release. With 3 of 5 kept, slots 3 and 4 are cleared.
        memset(slot(arr, kept), 0, static_cast<size_t>(arr->count - kept) * arr->elemSize);
        arr->count = kept;
    }
}

void eraseAt(DynArray* arr, uint32_t index) {
    if (!arr || index >= arr->count) return;
    dynArrayEraseStep(arr, index, 1);
}

void eraseRange(DynArray* arr, uint32_t index, uint32_t n) {
    if (!arr || index >= arr->count || n == 0) return;
    // Comparing n with what is left avoids computing index + n, which could wrap. With count 5 and
    // index 3, even the largest n erases 2.
    uint32_t available = arr->count - index;
    dynArrayEraseStep(arr, index, n < available ? n : available);
}

bool searchable(DynArray* arr, const void* key, DynArrayCompareFn compare) {
    return arr && key && compare && arr->data && arr->count != 0 && arr->elemSize != 0;
}

int32_t indexOf(DynArray* arr, const void* key, DynArrayCompareFn compare) {
    if (!searchable(arr, key, compare)) return -1;
    for (uint32_t i = 0; i < arr->count; ++i) {
        if (compare(slot(arr, i), key, arr->elemSize) == 0) return static_cast<int32_t>(i);
    }
    return -1;
}

int32_t contains(DynArray* arr, const void* key, DynArrayCompareFn compare) {
    return indexOf(arr, key, compare) >= 0 ? 1 : 0;
}

int32_t lastIndexOf(DynArray* arr, const void* key, DynArrayCompareFn compare) {
    if (!searchable(arr, key, compare)) return -1;
    // The test comes before the decrement, so count 3 visits 2, 1, 0 and the unsigned index is
    // never used below zero.
    for (uint32_t i = arr->count; i-- > 0;) {
        if (compare(slot(arr, i), key, arr->elemSize) == 0) return static_cast<int32_t>(i);
    }
    return -1;
}

// A match is signalled by 0, as with a comparison, whereas the keep function of retainIf signals
// by nonzero.
void* find(DynArray* arr, DynArrayMatchFn match) {
    if (!arr || !match) return nullptr;
    for (uint32_t i = 0; i < arr->count; ++i) {
        if (match(slot(arr, i)) == 0) return slot(arr, i);
    }
    return nullptr;
}

// The elements are copied byte by byte, so whatever they point to is shared with the source array,
// whose release callback is not passed on here. The caller owns the result. No match gives an
// empty array, not null.
DynArray* copyMatching(DynArray* arr, DynArrayMatchFn match) {
    if (!arr || arr->count == 0 || !match) return nullptr;
    DynArray* result = dynArray_create(arr->count, arr->elemSize);
    if (!result) return nullptr;
    for (uint32_t i = 0; i < arr->count; ++i) {
        if (match(slot(arr, i)) == 0) insertBlock(result, result->count, slot(arr, i), 1);
    }
    result->shrinkToFit(result);
    return result;
}

// Pivot first element, partition as the two-index scheme. The smaller part is
// sorted by recursion and the larger by the loop, so the depth stays
// logarithmic even when every partition is lopsided.
void quickSort(DynArray* arr, int64_t lo, int64_t hi, DynArrayCompareFn compare) {
    const uint32_t elemSize = arr->elemSize;
    while (lo < hi) {
        uint8_t* pivot = static_cast<uint8_t*>(platformOps().allocate(elemSize));
        // Nothing has been moved in this pass yet, so giving up here still leaves every element in
        // the array.
        if (!pivot) return;
        memcpy(pivot, slot(arr, lo), elemSize);
        int64_t i = lo;
        int64_t j = hi;
        while (i < j) {
            while (i < j && compare(slot(arr, j), pivot, elemSize) >= 0) --j;
            // The pivot's copy makes its slot a hole. Each move fills the hole from the other side
            // and opens a new one there, so no swaps are needed. "3 1 2" with pivot 3 becomes "2 1
            // 2", then i meets j at slot 2 and the pivot closes it: "2 1 3".
            if (i < j) memcpy(slot(arr, i++), slot(arr, j), elemSize);
            while (i < j && compare(slot(arr, i), pivot, elemSize) <= 0) ++i;
            if (i < j) memcpy(slot(arr, j--), slot(arr, i), elemSize);
        }
        memcpy(slot(arr, i), pivot, elemSize);
        // Freed before the recursion, so that nested calls do not each hold a pivot buffer.
        platformOps().release(pivot);
        if (i - lo < hi - i) {
            quickSort(arr, lo, i - 1, compare);
            lo = i + 1;
        } else {
            quickSort(arr, i + 1, hi, compare);
            hi = i - 1;
        }
    }
}

// Equal elements may change their relative order. The bounds are signed 64-bit because the upper
// one can drop to -1 when the pivot lands in slot 0.
void sort(DynArray* arr, DynArrayCompareFn compare) {
    if (!arr || arr->count <= 1 || !compare || !arr->data || arr->elemSize == 0) return;
    quickSort(arr, 0, static_cast<int64_t>(arr->count) - 1, compare);
}

void reverse(DynArray* arr) {
    if (!arr || arr->count <= 1) return;
    uint8_t* swap = static_cast<uint8_t*>(platformOps().allocate(arr->elemSize));
    if (!swap) return;
    // The indexes meet in the middle: with 5 elements, 0 and 4 then 1 and 3 are swapped, and 2
    // stays.
    for (uint32_t i = 0, j = arr->count - 1; i < j; ++i, --j) {
        memcpy(swap, slot(arr, i), arr->elemSize);
        memcpy(slot(arr, i), slot(arr, j), arr->elemSize);
        memcpy(slot(arr, j), swap, arr->elemSize);
    }
    platformOps().release(swap);
}

void sortDescending(DynArray* arr, DynArrayCompareFn compare) {
    if (!arr || arr->count <= 1 || !compare) return;
    sort(arr, compare);
    reverse(arr);
}

void unique(DynArray* arr, DynArrayCompareFn compare) {
    if (!arr || arr->count <= 1 || !compare) return;
    for (uint32_t i = 0; i + 1 < arr->count; ++i) {
        for (uint32_t j = i + 1; j < arr->count;) {
            if (compare(slot(arr, i), slot(arr, j), arr->elemSize) == 0) {
                // The next element slides into slot j, so j must not advance. "A B A A" erases at
                // j = 2 twice and leaves "A B". The array need not be sorted, at the price of
                // comparing every remaining pair.
                dynArrayEraseStep(arr, j, 1);
            } else {
                ++j;
            }
        }
    }
}

// The element that wins every comparison with `sign` (-1 smallest, 1 largest);
// the earliest on ties.
void* extreme(DynArray* arr, DynArrayCompareFn compare, int sign) {
    if (!arr || arr->count == 0 || !compare || !arr->data || arr->elemSize == 0) return nullptr;
    uint8_t* best = slot(arr, 0);
    for (uint32_t i = 1; i < arr->count; ++i) {
        int32_t order = compare(slot(arr, i), best, arr->elemSize);
        // Only the sign of the order counts, and a tie does not replace best: for the smallest of
        // 4, 1, 1 the result is slot 1.
        if ((sign < 0 && order < 0) || (sign > 0 && order > 0)) best = slot(arr, i);
    }
    return best;
}

void* min(DynArray* arr, DynArrayCompareFn compare) { return extreme(arr, compare, -1); }
void* max(DynArray* arr, DynArrayCompareFn compare) { return extreme(arr, compare, 1); }

// Here x must not be null. A null compare finds nothing, so a difference then copies all of a, a
// union joins both arrays with their duplicates, and an intersection is empty.
bool holds(DynArray* x, const void* e, DynArrayCompareFn compare) {
    if (!compare || !x->data || x->count == 0 || x->elemSize == 0) return false;
    for (uint32_t i = 0; i < x->count; ++i) {
        if (compare(slot(x, i), e, x->elemSize) == 0) return true;
    }
    return false;
}

enum class SetRule { kNotInOther, kAny, kInOther };

// Appends each candidate of `from` that passes the rule and is not yet held.
void addCandidates(DynArray* result, DynArray* from, DynArray* other, SetRule rule, DynArrayCompareFn compare) {
    for (uint32_t i = 0; i < from->count; ++i) {
        const uint8_t* e = slot(from, i);
        if (rule == SetRule::kNotInOther && holds(other, e, compare)) continue;
        if (rule == SetRule::kInOther && !holds(other, e, compare)) continue;
        // This also drops duplicates within one input. For a = 1 1 2 and b = 2 3, the difference
        // is 1, the union 1 2 3 and the intersection 2.
        if (holds(result, e, compare)) continue;
        insertBlock(result, result->count, e, 1);
    }
}

DynArray* combine(DynArray* a, DynArray* b, DynArrayCompareFn compare, SetRule rule) {
    if (!a || !b || a->elemSize != b->elemSize) return nullptr;
    // Summed in 64 bits, as two 32-bit counts together may exceed 32 bits.
    uint64_t capacity = a->count;
    if (rule == SetRule::kAny) capacity += b->count;
    // A capacity beyond 32 bits could not be held anyway.
    if (capacity > 0xFFFFFFFFull) return nullptr;
    DynArray* result = dynArray_create(static_cast<uint32_t>(capacity), a->elemSize);
    if (!result) return nullptr;
    addCandidates(result, a, b, rule, compare);
    // The null is never dereferenced, because addCandidates consults other only under the two
    // other rules.
    if (rule == SetRule::kAny) addCandidates(result, b, nullptr, rule, compare);
    result->shrinkToFit(result);
    return result;
}

DynArray* difference(DynArray* a, DynArray* b, DynArrayCompareFn compare) {
    return combine(a, b, compare, SetRule::kNotInOther);
}

DynArray* unionWith(DynArray* a, DynArray* b, DynArrayCompareFn compare) {
    return combine(a, b, compare, SetRule::kAny);
}

// The copied elements come from a, which matters when compare looks at only part of an element.
DynArray* intersection(DynArray* a, DynArray* b, DynArrayCompareFn compare) {
    return combine(a, b, compare, SetRule::kInOther);
}

}  // namespace

// The operations are local to this file, so callers reach them only through these slots. A new
// operation needs its assignment here as well as its slot in the struct.
DynArray* dynArray_create(uint32_t capacity, uint32_t elemSize) {
    DynArray* arr = dynArrayAllocate(capacity, elemSize);
    if (!arr) return nullptr;
    arr->setRelease = setRelease;
    arr->clear = clear;
    arr->shrinkToFit = shrinkToFit;
    arr->at = at;
    arr->replace = replace;
    arr->append = append;
    arr->appendMany = appendMany;
    arr->appendN = appendN;
    arr->insert = insert;
    arr->insertMany = insertMany;
    arr->insertN = insertN;
    arr->removeFirst = removeFirst;
    arr->retainIf = retainIf;
    arr->eraseAt = eraseAt;
    arr->eraseRange = eraseRange;
    arr->contains = contains;
    arr->indexOf = indexOf;
    arr->lastIndexOf = lastIndexOf;
    arr->find = find;
    arr->copyMatching = copyMatching;
    arr->sort = sort;
    arr->sortDescending = sortDescending;
    arr->reverse = reverse;
    arr->unique = unique;
    arr->min = min;
    arr->max = max;
    arr->difference = difference;
    arr->unionWith = unionWith;
    arr->intersection = intersection;
    return arr;
}

void dynArray_destroy(DynArray* arr) {
    if (!arr) return;
    // Must come before the storage is freed, since the callbacks receive addresses inside it.
    dynArrayReleaseAll(arr);
    dynArrayFree(arr);
}
