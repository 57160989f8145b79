// Heap fault injection over the platform table.
#include "platform_override.h"

std::atomic<int> HeapFaults::allocations{0};
std::atomic<int> HeapFaults::reallocations{0};
std::atomic<int> HeapFaults::failAllocationAt{0};
std::atomic<int> HeapFaults::failReallocationAt{0};

namespace {

void* (*realAllocate)(size_t) = nullptr;
void* (*realReallocate)(void*, size_t) = nullptr;

void* countingAllocate(size_t size) {
    int n = ++HeapFaults::allocations;
    if (HeapFaults::failAllocationAt.load() == n) return nullptr;
    return realAllocate(size);
}

void* countingReallocate(void* block, size_t size) {
    int n = ++HeapFaults::reallocations;
    if (HeapFaults::failReallocationAt.load() == n) return nullptr;
    return realReallocate(block, size);
}

}  // namespace

void HeapFaults::install(PlatformOverride& override) {
    reset();
    realAllocate = override.original().allocate;
    realReallocate = override.original().reallocate;
    override.ops().allocate = countingAllocate;
    override.ops().reallocate = countingReallocate;
}

void HeapFaults::reset() {
    allocations = 0;
    reallocations = 0;
    failAllocationAt = 0;
    failReallocationAt = 0;
}
