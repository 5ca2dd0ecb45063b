/*
 * Checks that blocked tasks don't delay a later one and that a closed pool drops new work.
 */
#include "tui/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace kest::tui {
namespace {

using namespace std::chrono_literals;

TEST(CommandPool, GrowsWhenEveryThreadIsBusy) {
  CommandPool pool;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  // Three commands that block until released, then one that must still run.
  for (int i = 0; i < 3; ++i) pool.Submit([gate] { gate.wait(); });
  std::promise<void> ran;
  pool.Submit([&ran] { ran.set_value(); });
  // The gate is still shut, so the first three tasks hold three threads and this one needs a
  // fourth.
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
  release.set_value();
}

TEST(CommandPool, ClosedPoolStartsNothing) {
  std::atomic<bool> ran{false};
  {
    CommandPool pool;
    pool.Close();
    pool.Submit([&ran] { ran = true; });
  }
  // A task started by mistake would run on another thread and needs time to set the flag.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(ran.load());
}

}  // namespace
}  // namespace kest::tui
