// Heap calls of one thread, counted by interposing malloc in the benchmark
// process: everything the library allocates, through its platform heap table
// or any other way, passes through here.
#pragma once

#include <stdint.h>

namespace bench {

struct HeapCalls {
    uint64_t allocations;  // malloc, calloc, and realloc
    uint64_t releases;     // free of a non-null block
};

// Counting on the calling thread only, so that the peers' threads in the same
// process do not show up in a client's figures.
void startCountingHeap();
HeapCalls stopCountingHeap();

}  // namespace bench
