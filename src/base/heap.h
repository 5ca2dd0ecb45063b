// Giving freed memory back to the system. The C library keeps what a program
// frees for its next allocations; after one large piece of work (a reply of many
// megabytes rendered and printed) that can leave hundreds of megabytes resident
// in a process that then sits idle for hours.
#pragma once

#include <cstddef>

namespace kest {

// How much free heap memory is worth a trim: below this the pages stay.
inline constexpr std::size_t kHeapTrimThreshold = 4 << 20;

// Returns the heap's free pages to the system when more than threshold bytes of
// it lie unused; true when it trimmed. Costs a walk over the heap's free lists,
// so callers ask at the end of large work, not after every allocation.
bool TrimHeapAbove(std::size_t threshold = kHeapTrimThreshold);

// From this size on a block is mapped on its own (see KeepLargeBlocksOffTheHeap).
inline constexpr std::size_t kLargeBlockBytes = 1 << 20;

// For a process that lives long and builds its large data again and again (the
// memory server, which reads the whole archive after every change): blocks of
// kLargeBlockBytes and more are mapped on their own and unmapped when freed. The C
// library otherwise raises that size to the largest block freed so far (up to
// 32 MiB), after which the archive's large buffers come from the heaps of the
// threads that ask for them, and the holes they leave among long-lived small
// blocks in each thread's heap are never given back, not even by a trim: such a
// process grows by a third and more over a day of syncs.
void KeepLargeBlocksOffTheHeap();

}  // namespace kest
