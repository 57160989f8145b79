// Test fixture pieces: replace platform operations for one scope, and make
// the Nth call of an operation fail.
#pragma once

#include <atomic>

#include "runtime/platform/platform.h"

// Saves the whole platform table and restores it on destruction.
class PlatformOverride {
public:
    PlatformOverride() : saved_(platformOps()) {}
    ~PlatformOverride() { platformOps() = saved_; }
    PlatformOps& ops() { return platformOps(); }
    const PlatformOps& original() const { return saved_; }

private:
    PlatformOps saved_;
};

// Counts heap allocations; when failAt is N > 0, the Nth allocation (and the
// Nth reallocation counted separately) fails.
struct HeapFaults {
    static std::atomic<int> allocations;
    static std::atomic<int> reallocations;
    static std::atomic<int> failAllocationAt;
    static std::atomic<int> failReallocationAt;
    static void install(PlatformOverride& override);
    static void reset();
};
