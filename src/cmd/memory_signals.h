// The shutdown signals of the two memory servers that other programs start: kest
// mcp (AI clients stop it with SIGTERM) and the browser host. Dying in the middle
// of a write would leave the archive lock behind, and every writer would then wait
// ten minutes for it to go stale; so the first SIGTERM, SIGINT or SIGHUP only ends
// a context, and the server stops taking requests and finishes the ones it has.
// A second signal ends the process at once, as it would have without this.
#pragma once

#include <signal.h>

#include <thread>

#include "base/context.h"

namespace kest::cmd {

class ShutdownSignals {
 public:
  // Blocks the three signals in the calling thread, so that threads started later
  // inherit the mask, and starts the thread that waits for them. Make it before
  // the server starts any thread of its own.
  ShutdownSignals();
  // Stops waiting and gives the calling thread its signal mask back.
  ~ShutdownSignals();
  ShutdownSignals(const ShutdownSignals&) = delete;
  ShutdownSignals& operator=(const ShutdownSignals&) = delete;

  // Ends with the first signal.
  const Context& context() const { return ctx_; }

 private:
  Context ctx_;
  sigset_t previous_{};
  int signalFd_ = -1;
  int stopFd_ = -1;  // an eventfd that ends the waiting thread
  std::thread waiter_;
};

}  // namespace kest::cmd
