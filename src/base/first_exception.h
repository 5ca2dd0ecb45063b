// Bringing an exception thrown on a helper thread back to the thread that waits for
// it. An exception that leaves a thread's function ends the whole process; an
// allocation that fails on a helper (a limit on the address space) must instead
// fail the work the helper was doing for its caller, as it would on the caller's
// own thread.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>

namespace kest {

// The first exception thrown by any of the threads of one piece of work.
class FirstException {
 public:
  // Runs fn; an exception from it is kept (unless one already is) instead of
  // leaving. False when fn threw.
  template <typename Fn>
  bool Catch(Fn&& fn) noexcept {
    try {
      fn();
      return true;
    } catch (...) {
      Keep(std::current_exception());
      return false;
    }
  }

  // Keeps e unless an exception is kept already.
  void Keep(std::exception_ptr e) noexcept {
    std::lock_guard lock(mu_);
    if (!first_) first_ = std::move(e);
    failed_.store(true, std::memory_order_release);
  }

  // True once an exception is kept: the other threads can stop early.
  bool Failed() const noexcept { return failed_.load(std::memory_order_acquire); }

  // Throws the kept exception, if any, on the calling thread, once.
  void Rethrow() {
    std::exception_ptr e;
    {
      std::lock_guard lock(mu_);
      e = std::move(first_);
      first_ = nullptr;
    }
    if (e) std::rethrow_exception(e);
  }

 private:
  std::mutex mu_;
  std::exception_ptr first_;
  std::atomic<bool> failed_{false};
};

}  // namespace kest
