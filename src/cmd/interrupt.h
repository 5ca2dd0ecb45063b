// The interrupt of a headless run. Ctrl+C, a script's SIGTERM and a closed
// terminal's SIGHUP all cancel the run instead of killing kest outright: the agent
// then kills the process groups of the commands it started (they run in sessions
// of their own, so the terminal's signal never reaches them) and the run ends with
// its verdict. Later signals are taken and ignored, so a second Ctrl+C cannot cut
// the cleanup short.
//
// The three signals are blocked in the thread that makes the object, before any
// other thread exists, so that every thread started later inherits the mask and
// only the waiting thread ever takes them. First-run setup unblocks them on its
// own thread while it reads a key, so Start comes after setup.
#pragma once

#include <signal.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace kest::cmd {

class InterruptSignals {
 public:
  // Blocks SIGINT, SIGTERM and SIGHUP in the calling thread.
  InterruptSignals();
  // Stop(), drops signals still pending, and gives the calling thread its old mask
  // back; after KeepUntilExit it does nothing.
  ~InterruptSignals();
  InterruptSignals(const InterruptSignals&) = delete;
  InterruptSignals& operator=(const InterruptSignals&) = delete;

  // Starts the thread that waits for the signals (sigwait) and calls onInterrupt
  // at the first one, on that thread; later ones are swallowed. A signal that came
  // while they were blocked and nobody waited counts as the first.
  void Start(std::function<void()> onInterrupt);
  // Ends the waiting thread; signals stay blocked until the destructor.
  void Stop();
  // Leaves the signals blocked and the waiting thread running until the process
  // exits, for a command that ends right after this: a signal on the way out is
  // swallowed like the others instead of changing how the process ends.
  // onInterrupt must stay callable until then.
  void KeepUntilExit();

 private:
  struct waiterState {
    sigset_t set{};
    std::atomic<bool> stopping{false};
  };

  std::shared_ptr<waiterState> state_;
  sigset_t previous_{};
  bool blocked_ = false;
  std::thread waiter_;
};

}  // namespace kest::cmd
