// One thread for the time-outs of every run, so that a run starts no timer thread
// of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace kest::shell {

class DeadlineTimer {
 public:
  using Clock = std::chrono::steady_clock;
  using Id = std::uint64_t;

  // Calls fn once, on the timer's thread, at when (at once if it has passed),
  // unless it was removed before. fn must not call Add or Remove.
  Id Add(Clock::time_point when, std::function<void()> fn);
  // Forgets fn when it has not been called yet; a call under way goes on.
  void Remove(Id id);

  // The process-wide timer; its thread starts with the first Add and lives as long
  // as the process.
  static DeadlineTimer& Shared();

 private:
  void loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::pair<Id, std::function<void()>>> pending_;
  std::map<Id, Clock::time_point> when_;
  Id next_ = 1;
  bool started_ = false;
};

}  // namespace kest::shell
