#include "cmd/memory_signals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "archive/lock.h"
#include "base/test_util.h"

namespace kest::cmd {
namespace {

using namespace std::chrono_literals;

// A server beside AwaitShutdown: drain is its shutdown signal, served ends when
// it returns. exited counts the calls of exitNow.
struct Watched {
  std::pair<Context, std::function<void()>> drain = Context::WithCancel(Context::Background());
  std::pair<Context, std::function<void()>> served = Context::WithCancel(Context::Background());
  std::atomic<int> exited{0};
  std::atomic<bool> returned{false};
  std::jthread watcher{[this] {
    AwaitShutdown(drain.first, served.first, 30ms, [this] { ++exited; });
    returned = true;
  }};

  void waitReturned() {
    while (!returned) std::this_thread::sleep_for(5ms);
  }
};

TEST(AwaitShutdown, ServerThatEndsInTimeIsNeverCutOff) {
  {
    Watched w;  // no signal at all
    w.served.second();
    w.waitReturned();
    EXPECT_EQ(w.exited, 0);
  }
  {
    Watched w;  // a signal, then the calls answer within the grace
    w.drain.second();
    w.served.second();
    w.waitReturned();
    EXPECT_EQ(w.exited, 0);
  }
}

TEST(AwaitShutdown, CallThatRunsOnIsLeftBehindOnceNoLockIsHeld) {
  testing::TempDir dir;
  std::optional<archive::HeldLock> lock;
  auto held = archive::acquireLock(dir.file("archive.json.lock"));
  ASSERT_TRUE(held) << held.error().message();
  lock.emplace(std::move(*held));

  Watched w;
  w.drain.second();
  // Well past the grace, a write that holds the lock still keeps the process.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(w.exited, 0);
  EXPECT_FALSE(w.returned);
  lock.reset();
  w.waitReturned();
  EXPECT_EQ(w.exited, 1);
  w.served.second();
}

}  // namespace
}  // namespace kest::cmd
