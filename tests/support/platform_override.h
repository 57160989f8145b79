// Test fixture pieces: replace platform operations for one scope, capture
// standard error, and make the Nth call of an operation fail.
#pragma once

#include <atomic>
#include <string>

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

// Everything the library writes to standard error while installed.
struct ErrorCapture {
    static inline std::string text;
    static void write(const char* line) { text += line; }
    static void install(PlatformOverride& override) {
        text.clear();
        override.ops().errorWrite = write;
    }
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

// Counts the bytes the library's sends and serial writes put out while it
// lives, on top of whatever table is in force when it is made (undo in the
// reverse order). Against a peer's own count of bytes handled, it tells when
// every answer to them has been sent.
class SentBytes {
public:
    SentBytes();
    ~SentBytes();
    SentBytes(const SentBytes&) = delete;
    SentBytes& operator=(const SentBytes&) = delete;
    size_t total() const;

private:
    int (*savedSend_)(PlatformSocket, const void*, int);
    int (*savedWrite_)(PlatformHandle, const void*, uint32_t, uint32_t*);
};
