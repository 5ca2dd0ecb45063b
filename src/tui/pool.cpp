/*
 * Queues tasks under one mutex and hands them to detached worker threads, which share ownership of
 * the state and so can outlive the pool.
 */
#include "tui/pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace kest::tui {

struct CommandPool::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;
  // A notified thread still counts until it holds the mutex again: with one idle, a second quick
  // Submit finds 1 < 2 and starts a thread.
  int idle = 0;
  bool closed = false;
};

CommandPool::CommandPool() : state_(std::make_shared<State>()) {}

CommandPool::~CommandPool() { Close(); }

void CommandPool::Submit(std::function<void()> task) {
  std::lock_guard lk(state_->mu);
  if (state_->closed) return;
  state_->tasks.push_back(std::move(task));
  // Idle threads outnumbering the queued tasks take them; otherwise one more.
  if (state_->idle >= static_cast<int>(state_->tasks.size())) {
    state_->cv.notify_one();
    return;
  }
  std::thread([s = state_] { work(s); }).detach();
}

void CommandPool::Close() {
  std::lock_guard lk(state_->mu);
  state_->closed = true;
  state_->tasks.clear();
  state_->cv.notify_all();
}

void CommandPool::work(std::shared_ptr<State> s) {
  std::unique_lock lk(s->mu);
  for (;;) {
    ++s->idle;
    s->cv.wait(lk, [&] { return s->closed || !s->tasks.empty(); });
    --s->idle;
    if (s->closed) return;
    auto task = std::move(s->tasks.front());
    s->tasks.pop_front();
    // Run unlocked, so other workers proceed and a task may itself call Submit.
    lk.unlock();
    task();
    lk.lock();
  }
}

}  // namespace kest::tui
