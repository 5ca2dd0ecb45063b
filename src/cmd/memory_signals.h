// The shutdown signals of the two memory servers that other programs start: kest
// mcp (AI clients stop it with SIGTERM) and the browser host. Dying in the middle
// of a write would leave the archive lock behind, and every writer would then wait
// ten minutes for it to go stale; so the first SIGTERM, SIGINT or SIGHUP only ends
// a context, and the server stops taking requests and finishes the ones it has.
// Later signals are absorbed (base's signal helper); a call that hangs is cut off
// by AwaitShutdown instead.
#pragma once

#include <chrono>
#include <functional>
#include <utility>

#include "base/context.h"
#include "base/signals.h"

namespace kest::cmd {

class ShutdownSignals {
 public:
  // Takes the terminating signals from now on.
  ShutdownSignals();
  ShutdownSignals(const ShutdownSignals&) = delete;
  ShutdownSignals& operator=(const ShutdownSignals&) = delete;

  // Ends with the first signal.
  const Context& context() const { return ctx_; }

 private:
  explicit ShutdownSignals(std::pair<Context, std::function<void()>> ended);

  Context ctx_;
  std::function<void()> cancel_;
  SignalHandler handler_;
};

// How long the calls in flight get to answer after a shutdown signal.
inline constexpr std::chrono::seconds kShutdownGrace{3};

// Waits beside a server until served ends (it returned) and returns. When drain
// ends first (a shutdown signal), the calls in flight get grace to answer; past
// that, exitNow is called as soon as this process holds no archive or cache lock:
// a write in flight is waited for however long it takes, since a lock left behind
// keeps every writer out for ten minutes, but a call that hangs (or just runs on)
// does not keep the process alive.
void AwaitShutdown(const Context& drain, const Context& served, std::chrono::milliseconds grace,
                   const std::function<void()>& exitNow);

}  // namespace kest::cmd
