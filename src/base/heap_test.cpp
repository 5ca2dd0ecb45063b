#include "base/heap.h"

#include <gtest/gtest.h>

#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kest {
namespace {

// Once large blocks are kept off the heap, freeing a larger one does not make the
// next large block come from a thread's heap: it is mapped on its own, as the
// first one was, and its pages go back when it is freed.
TEST(Heap, LargeBlocksStayMappedAfterALargerOneIsFreed) {
#if !defined(__GLIBC__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "needs the GNU C library's own allocator";
#else
  KeepLargeBlocksOffTheHeap();
  void* larger = std::malloc(16 << 20);
  ASSERT_NE(larger, nullptr);
  std::free(larger);
  const auto mappedBefore = ::mallinfo2().hblks;
  void* large = std::malloc(kLargeBlockBytes * 2);
  ASSERT_NE(large, nullptr);
  EXPECT_EQ(::mallinfo2().hblks, mappedBefore + 1);
  std::free(large);
  EXPECT_EQ(::mallinfo2().hblks, mappedBefore);
#endif
}

}  // namespace
}  // namespace kest
