/*
 * Turns the first terminating signal into the end of a context, and gives a server a bounded time
 * to finish after it before the process is made to exit.
 */
#include "cmd/memory_signals.h"

#include "archive/lock.h"

#include <utility>

namespace kest::cmd {

ShutdownSignals::ShutdownSignals() : ShutdownSignals(Context::WithCancel(Context::Background())) {}

ShutdownSignals::ShutdownSignals(std::pair<Context, std::function<void()>> ended)
    : ctx_(std::move(ended.first)),
      cancel_(std::move(ended.second)),
      handler_(kTerminatingSignals, [this](int) {
        cancel_();
        return true;
      }) {}

void AwaitShutdown(const Context& drain, const Context& served, std::chrono::milliseconds grace,
                   const std::function<void()>& exitNow) {
  auto [either, end] = Context::WithCancel(drain);
  DoneCallback onServed(served, end);
  (void)either.Wait();
  // If served ended first, or ends within grace, the server returned by itself and exitNow is not
  // called.
  if (served.Done() || served.SleepFor(grace)) return;
  while (archive::HeldLockCount() > 0) {
    if (served.SleepFor(std::chrono::milliseconds(20))) return;
  }
  exitNow();
}

}  // namespace kest::cmd
