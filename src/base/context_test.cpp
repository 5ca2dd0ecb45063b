/*
 * Checks cancellation contexts and the bounded channel, including the point where they meet: a
 * blocked Send or Receive that a context ends. A context's end must travel down to its children
 * and never up, and the first cause must stay. A channel must hand over what it queued before it
 * was closed. Helper threads are std::jthread, which joins on destruction, so the scopes decide
 * when shared results may be read.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/chan.h"

namespace kest {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelPropagatesToChildrenWithCause) {
  auto [parent, cancelParent] = Context::WithCancel(Context::Background());
  // The one-hour limit cannot run out during the test, so the child's error can only have come
  // from its parent.
  auto [child, cancelChild] = Context::WithTimeout(parent, 1h);
  EXPECT_FALSE(child.Err());
  cancelParent();
  ASSERT_TRUE(child.Err());
  EXPECT_EQ(child.Err()->message(), "context canceled");
  EXPECT_TRUE(IsContextCanceled(*child.Err()));
  cancelChild();  // harmless afterwards
  EXPECT_FALSE(Context::Background().Err());
}

TEST(Context, DeadlineEndsContextAndWakesSleepers) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 30ms);
  auto start = std::chrono::steady_clock::now();
  auto err = ctx.SleepFor(10s);
  ASSERT_TRUE(err);
  // The sleep asks for 10 s and the deadline is 30 ms; the 5 s bound tolerates a slow machine yet
  // still proves the sleep was cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(err->message(), "context deadline exceeded");
  EXPECT_TRUE(IsDeadlineExceeded(*err));
  cancel();
  EXPECT_EQ(ctx.Err()->message(), "context deadline exceeded");  // first cause sticks
}

TEST(Context, ChildCancelDoesNotReachParent) {
  auto [parent, cancelParent] = Context::WithCancel(Context::Background());
  auto [child, cancelChild] = Context::WithCancel(parent);
  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  cancelParent();
}

TEST(Context, OnDoneRunsOnceAndCanBeRemoved) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int> fired = 0, removed = 0;
  ctx.OnDone([&] { ++fired; });
  auto id = ctx.OnDone([&] { ++removed; });
  ctx.Remove(id);
  cancel();
  cancel();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(removed, 0);
  ctx.OnDone([&] { ++fired; });  // already done: runs at once
  EXPECT_EQ(fired, 2);
}

TEST(Chan, BoundedCloseAndDrain) {
  Chan<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));  // full
  // Declared after ch, so it is joined before the channel is destroyed.
  std::jthread producer([&] {
    EXPECT_TRUE(ch.Send(3));  // blocks until the consumer makes room
    ch.Close();
  });
  std::vector<int> got;
  while (auto v = ch.Receive()) got.push_back(*v);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(ch.Send(4));
  EXPECT_TRUE(ch.Closed());
}

TEST(Chan, ContextEndsBlockedReceiveAndSend) {
  Chan<int> ch(1);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  // Nothing is ever sent before this call, so only the 20 ms deadline can end it.
  EXPECT_FALSE(ch.Receive(ctx));
  auto [ctx2, cancel2] = Context::WithCancel(Context::Background());
  // Takes the only slot, so the Send below has no room and must wait.
  ASSERT_TRUE(ch.TrySend(1));
  std::jthread canceller([&, c = cancel2] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  EXPECT_FALSE(ch.Send(2, ctx2));
  cancel();
}

// Several producers and consumers on a small queue: every item arrives exactly once
// and nobody sleeps through a wake-up meant for it.
TEST(Chan, ManyProducersAndConsumersLoseNothing) {
  constexpr int kProducers = 4, kConsumers = 3, kEach = 20000;
  // Room for two items among seven threads makes both sides block often, which is where a lost
  // wake-up would show.
  Chan<int> ch(2);
  std::vector<std::vector<int>> got(kConsumers);
  {
    std::vector<std::jthread> consumers;
    for (int c = 0; c < kConsumers; ++c) {
      // Each consumer appends only to its own vector, and got keeps its size while they run, so no
      // lock is needed.
      consumers.emplace_back([&, c] {
        while (auto v = ch.Receive()) got[c].push_back(*v);
      });
    }
    {
      // This scope joins the producers before Close; closing sooner would make some of their Sends
      // fail.
      std::vector<std::jthread> producers;
      for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
          // The values of the producers do not overlap: producer 2 sends 40000 to 59999. Sorted
          // together, all items must read 0 to 79999 without a gap or a repeat.
          for (int i = 0; i < kEach; ++i) ASSERT_TRUE(ch.Send(p * kEach + i));
        });
      }
    }
    // Consumers leave their loops only once the channel is closed and drained; without this the
    // join at the end of the scope would wait forever.
    ch.Close();
  }
  std::vector<int> all;
  for (auto& g : got) all.insert(all.end(), g.begin(), g.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), std::size_t{kProducers * kEach});
  for (int i = 0; i < kProducers * kEach; ++i) ASSERT_EQ(all[i], i);
}

// Batches keep their order, wait for room when larger than the free space, wake
// every sleeping consumer they feed, and stop at a closed channel.
TEST(Chan, SendAllQueuesBatchesInOrder) {
  {
    Chan<int> ch(4);
    std::vector<int> got;
    std::jthread consumer([&] {
      while (auto v = ch.Receive()) got.push_back(*v);
    });
    int next = 0;
    // Sizes 1 to 11 give 66 items in total. From size 5 on a batch exceeds the capacity of 4, so
    // SendAll has to wait in the middle of it.
    for (int size = 1; size <= 11; ++size) {
      std::vector<int> batch;
      for (int i = 0; i < size; ++i) batch.push_back(next++);
      EXPECT_EQ(ch.SendAll(batch.begin(), batch.end()), batch.size());
    }
    ch.Close();
    // Joined by hand because got is read while the thread object is still in scope.
    consumer.join();
    ASSERT_EQ(got.size(), std::size_t(next));
    for (int i = 0; i < next; ++i) ASSERT_EQ(got[i], i);
  }
  {
    constexpr int kConsumers = 3, kRounds = 3000;
    Chan<int> ch(8);
    std::atomic<int> received = 0;
    {
      std::vector<std::jthread> consumers;
      for (int c = 0; c < kConsumers; ++c) {
        consumers.emplace_back([&] {
          while (ch.Receive()) ++received;
        });
      }
      std::vector<int> batch(5, 1);
      for (int r = 0; r < kRounds; ++r) ASSERT_EQ(ch.SendAll(batch.begin(), batch.end()), batch.size());
      ch.Close();
    }
    EXPECT_EQ(received.load(), kRounds * 5);
  }
  {
    Chan<int> ch(2);
    ch.Close();
    std::vector<int> batch{1, 2, 3};
    // The result counts the items accepted: none here, although the queue has two free slots.
    EXPECT_EQ(ch.SendAll(batch.begin(), batch.end()), 0u);
  }
}

}  // namespace
}  // namespace kest
