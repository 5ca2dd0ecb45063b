#include "shell/deadline.h"

namespace kest::shell {

DeadlineTimer::Id DeadlineTimer::Add(Clock::time_point when, std::function<void()> fn) {
  std::lock_guard lk(mu_);
  const Id id = next_++;
  pending_.emplace(when, std::make_pair(id, std::move(fn)));
  when_.emplace(id, when);
  if (!started_) {
    started_ = true;
    std::thread([this] { loop(); }).detach();
  }
  cv_.notify_one();
  return id;
}

void DeadlineTimer::Remove(Id id) {
  std::lock_guard lk(mu_);
  auto w = when_.find(id);
  if (w == when_.end()) return;
  auto [first, last] = pending_.equal_range(w->second);
  for (auto it = first; it != last; ++it) {
    if (it->second.first == id) {
      pending_.erase(it);
      break;
    }
  }
  when_.erase(w);
}

void DeadlineTimer::loop() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (pending_.empty()) {
      cv_.wait(lk);
      continue;
    }
    auto first = pending_.begin();
    if (const Clock::time_point when = first->first; when > Clock::now()) {
      cv_.wait_until(lk, when);  // a copy: the entry may go while the lock is let go
      continue;
    }
    std::function<void()> fn = std::move(first->second.second);
    when_.erase(first->second.first);
    pending_.erase(first);
    lk.unlock();
    fn();
    fn = nullptr;  // release what it holds outside the lock too
    lk.lock();
  }
}

DeadlineTimer& DeadlineTimer::Shared() {
  // Never destroyed: its thread may still wait when the program exits.
  static DeadlineTimer* const timer = new DeadlineTimer;
  return *timer;
}

}  // namespace kest::shell
