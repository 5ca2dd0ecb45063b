#include "search/parallel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace kest::search {
namespace {

// One thread until the flag is set halfway, then up to four: every index is
// still called once, only the calling thread takes those before the flag, and
// others join after it.
TEST(ParallelFor, WideningAddsThreadsOnceItsFlagIsSet) {
  constexpr std::size_t kCalls = 64;
  std::atomic<bool> others{false};
  const Widening widen{others, 4};
  std::mutex mu;
  std::vector<int> calls(kCalls, 0);
  std::set<std::thread::id> before, after;
  const auto self = std::this_thread::get_id();
  parallelFor(
      kCalls, 1,
      [&](std::size_t i) {
        {
          std::lock_guard lock(mu);
          ++calls[i];
          (others.load() ? after : before).insert(std::this_thread::get_id());
        }
        if (i == kCalls / 2) others.store(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      },
      &widen);
  for (std::size_t i = 0; i < kCalls; ++i) EXPECT_EQ(calls[i], 1) << i;
  EXPECT_EQ(before, std::set<std::thread::id>{self});
  EXPECT_GT(after.size(), 1u);
}

}  // namespace
}  // namespace kest::search
