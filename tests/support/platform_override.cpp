// Heap fault injection over the platform table.
#include "platform_override.h"

// Wrappers in the platform table count heap calls and sent bytes, and can make one chosen heap
// call return null. The counters and the saved real functions are static because a table entry is
// a plain function pointer with no object behind it. HeapFaults leaves the restoring of the table
// to the PlatformOverride it is given, while SentBytes puts back its own two entries.
std::atomic<int> HeapFaults::allocations{0};
std::atomic<int> HeapFaults::reallocations{0};
std::atomic<int> HeapFaults::failAllocationAt{0};
std::atomic<int> HeapFaults::failReallocationAt{0};

namespace {

void* (*realAllocate)(size_t) = nullptr;
void* (*realReallocate)(void*, size_t) = nullptr;

void* countingAllocate(size_t size) {
    int n = ++HeapFaults::allocations;
    // Counting starts at 1, so a setting of 0 matches no call. With 3, the third call returns null
    // and the fourth succeeds again.
    if (HeapFaults::failAllocationAt.load() == n) return nullptr;
    return realAllocate(size);
}

void* countingReallocate(void* block, size_t size) {
    int n = ++HeapFaults::reallocations;
    // The old block is not touched on this path and still belongs to the caller.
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

namespace {

std::atomic<size_t> sentBytes{0};
int (*belowSend)(PlatformSocket, const void*, int) = nullptr;
int (*belowWrite)(PlatformHandle, const void*, uint32_t, uint32_t*) = nullptr;

int countingSend(PlatformSocket sock, const void* data, int length) {
    int sent = belowSend(sock, data, length);
    // Adds what was accepted, not what was asked for: a send of 10 bytes that returns 4 adds 4.
    if (sent > 0) sentBytes += static_cast<size_t>(sent);
    return sent;
}

int countingWrite(PlatformHandle port, const void* data, uint32_t length, uint32_t* written) {
    int ok = belowWrite(port, data, length, written);
    if (ok && written) sentBytes += *written;
    return ok;
}

}  // namespace

SentBytes::SentBytes() : savedSend_(platformOps().socketSend), savedWrite_(platformOps().serialWrite) {
    sentBytes = 0;
    belowSend = savedSend_;
    belowWrite = savedWrite_;
    platformOps().socketSend = countingSend;
    platformOps().serialWrite = countingWrite;
}

SentBytes::~SentBytes() {
    platformOps().socketSend = savedSend_;
    platformOps().serialWrite = savedWrite_;
}

size_t SentBytes::total() const { return sentBytes.load(); }
