#include "search/parallel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <new>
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

// What a helper throws (an allocation that failed) leaves parallelFor on the
// calling thread, once every thread is back, and no index is started after it;
// the same for a job beside the caller, from wait().
TEST(ParallelFor, AnExceptionOnAHelperReachesTheCaller) {
  constexpr std::size_t kCalls = 10000;
  const auto self = std::this_thread::get_id();
  std::atomic<std::size_t> started{0};
  auto onHelpers = [&](std::size_t) {
    ++started;
    if (std::this_thread::get_id() != self) throw std::bad_alloc();
    // Leaves the helpers time to take indices.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  EXPECT_THROW(parallelFor(kCalls, 4, onHelpers), std::bad_alloc);
  EXPECT_LT(started.load(), kCalls) << "indices went on being handed out after the exception";

  SideTask beside([] { throw std::bad_alloc(); });
  EXPECT_THROW(beside.wait(), std::bad_alloc);
  SideTask fine([] {});
  EXPECT_NO_THROW(fine.wait());
}

}  // namespace
}  // namespace kest::search
