/*
 * Asks the kernel for huge pages; a refusal is ignored.
 */
#include "base/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace kest {

void AdviseHugePages(void* p, std::size_t bytes) {
  // Rounds inward: a range from 1 to 5 MiB advises 2 to 4.
  const auto begin = (reinterpret_cast<std::uintptr_t>(p) + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(kHugePageBytes - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace kest
