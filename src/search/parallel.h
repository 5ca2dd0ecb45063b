// Spreading whole-archive work (tokenizing, signatures, cache decoding) over the
// machine's cores. Small jobs run on the calling thread alone, and so does any work
// for which no thread can be started (a limit on the user's processes): a search
// then takes longer but gives the same results.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <system_error>
#include <thread>

#include "base/first_exception.h"

namespace kest::search {

// The number of threads worth using: the hardware's count, at least 1.
unsigned workerCount();

// More threads for a parallelFor once another job has left the cores it had:
// from the moment `when` is set, up to `threads` in all.
struct Widening {
  const std::atomic<bool>& when;
  unsigned threads;
};

// Calls fn(i) for every i in [0, n) on up to `threads` threads, the calling thread
// among them, and returns when all calls are done. Indices are handed out in
// ascending order, one at a time. With widen, the calling thread looks at its flag
// between its calls and then starts the further threads. Once a call throws (an
// allocation that failed) no further call starts, and the exception leaves
// parallelFor on the calling thread once every thread is back.
void parallelFor(std::size_t n, unsigned threads, const std::function<void(std::size_t)>& fn,
                 const Widening* widen = nullptr);

// One job beside the calling thread: started on a thread of its own, or, when no
// thread can be started, done on the calling thread before the constructor
// returns. wait() returns once the job is done, and throws what the job threw on
// its own thread (an allocation that failed); the destructor waits as well but
// throws nothing, so a job whose exception matters is waited for. fn must be
// copyable.
class SideTask {
 public:
  template <typename Fn>
  explicit SideTask(Fn fn) {
    try {
      thread_ = std::jthread([this, fn] { failure_.Catch(fn); });
    } catch (const std::system_error&) {
      fn();
    }
  }
  SideTask(const SideTask&) = delete;
  SideTask& operator=(const SideTask&) = delete;

  void wait() {
    if (thread_.joinable()) thread_.join();
    failure_.Rethrow();
  }

 private:
  FirstException failure_;
  std::jthread thread_;  // last: joined before failure_ goes
};

}  // namespace kest::search
