// The malloc interposer behind HeapCalls. glibc's own entry points do the
// work; the executable's definitions win over libc's for every shared object
// of the process, the library included.
#include "alloc_count.h"

#include <stddef.h>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void __libc_free(void* block);
}

namespace {

// Constant-initialised, so reading it never allocates or calls anything.
struct ThreadHeapCount {
    bool counting;
    uint64_t allocations;
    uint64_t releases;
};
thread_local ThreadHeapCount heapCount = {false, 0, 0};

inline void noteAllocation() {
    if (heapCount.counting) ++heapCount.allocations;
}

}  // namespace

extern "C" {

void* malloc(size_t size) {
    noteAllocation();
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
    noteAllocation();
    return __libc_calloc(count, size);
}

void* realloc(void* block, size_t size) {
    noteAllocation();
    return __libc_realloc(block, size);
}

void free(void* block) {
    if (block && heapCount.counting) ++heapCount.releases;
    __libc_free(block);
}

}  // extern "C"

namespace bench {

void startCountingHeap() {
    heapCount.allocations = 0;
    heapCount.releases = 0;
    heapCount.counting = true;
}

HeapCalls stopCountingHeap() {
    heapCount.counting = false;
    return HeapCalls{heapCount.allocations, heapCount.releases};
}

}  // namespace bench
