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

}  // namespace kest
