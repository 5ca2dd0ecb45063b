#include "base/heap.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kest {

bool TrimHeapAbove(std::size_t threshold) {
#if defined(__GLIBC__)
  // Free bytes in every arena, the threads' ones included.
  if (::mallinfo2().fordblks <= threshold) return false;
  ::malloc_trim(0);
  return true;
#else
  (void)threshold;
  return false;
#endif
}

void KeepLargeBlocksOffTheHeap() {
#if defined(__GLIBC__)
  // Setting the size also stops the library from raising it.
  (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBlockBytes));
#endif
}

}  // namespace kest
