// The interrupt of a headless run. Ctrl+C, a script's SIGTERM and a closed
// terminal's SIGHUP all cancel the run instead of killing kest outright: the agent
// then kills the process groups of the commands it started (they run in sessions
// of their own, so the terminal's signal never reaches them) and the run ends with
// its verdict. Later signals are taken and ignored, so a second Ctrl+C cannot cut
// the cleanup short.
//
// The three signals are blocked in the thread that makes the object, before any
// other thread exists, so that every thread started later inherits the mask and
// only one waiting thread ever takes them. Until the run starts (Start) a signal
// has its usual effect: the process ends by it, once the commands started so far
// (the environment probe's) have been killed. First-run setup unblocks the
// signals on its own thread while it reads a key, so that its handler, which puts
// the terminal's echo back, is the one that runs then.
#pragma once

#include <signal.h>

#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace kest::cmd {

class InterruptSignals {
 public:
  // Blocks SIGINT, SIGTERM and SIGHUP in the calling thread and starts the thread
  // that waits for them.
  InterruptSignals();
  // Stop(), drops signals still pending, and gives the calling thread its old mask
  // back; after KeepUntilExit it does nothing.
  ~InterruptSignals();
  InterruptSignals(const InterruptSignals&) = delete;
  InterruptSignals& operator=(const InterruptSignals&) = delete;

  // From now on the first signal calls onInterrupt, on the waiting thread, and
  // later ones are swallowed.
  void Start(std::function<void()> onInterrupt);
  // Ends the waiting thread; signals stay blocked until the destructor, and one
  // that arrives meanwhile stays pending.
  void Stop();
  // Leaves the signals blocked and the waiting thread running until the process
  // exits, for a command that ends right after this: a signal on the way out is
  // swallowed like the others instead of changing how the process ends.
  void KeepUntilExit();

 private:
  struct waiterState {
    sigset_t set{};
    std::mutex mu;
    bool stopping = false;
    bool started = false;
    bool interrupted = false;
    std::function<void()> onInterrupt;
  };
  static void wait(const std::shared_ptr<waiterState>& state);

  std::shared_ptr<waiterState> state_;
  sigset_t previous_{};
  bool blocked_ = false;
  std::thread waiter_;
};

}  // namespace kest::cmd
