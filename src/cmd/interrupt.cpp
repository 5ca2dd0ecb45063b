#include "cmd/interrupt.h"

#include <pthread.h>

#include <ctime>
#include <utility>

namespace kest::cmd {

InterruptSignals::InterruptSignals() : state_(std::make_shared<waiterState>()) {
  sigemptyset(&state_->set);
  sigaddset(&state_->set, SIGINT);
  sigaddset(&state_->set, SIGTERM);
  sigaddset(&state_->set, SIGHUP);
  blocked_ = ::pthread_sigmask(SIG_BLOCK, &state_->set, &previous_) == 0;
}

InterruptSignals::~InterruptSignals() {
  Stop();
  if (!blocked_) return;
  // A signal that came during the run's last moments is not the cue to die now
  // that the run has ended: it is taken and dropped. One that arrives after the
  // mask is back gets its old action, as without us.
  const timespec now{0, 0};
  while (::sigtimedwait(&state_->set, nullptr, &now) > 0) {
  }
  (void)::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

void InterruptSignals::Start(std::function<void()> onInterrupt) {
  if (!blocked_ || waiter_.joinable()) return;
  state_->stopping = false;
  waiter_ = std::thread([state = state_, onInterrupt = std::move(onInterrupt)] {
    bool interrupted = false;
    for (;;) {
      int sig = 0;
      if (::sigwait(&state->set, &sig) != 0) continue;
      // Stop wakes this thread with a signal of the set aimed at it alone.
      if (state->stopping.load()) return;
      if (!interrupted) {
        interrupted = true;
        onInterrupt();
      }
    }
  });
}

void InterruptSignals::Stop() {
  if (!waiter_.joinable()) return;
  state_->stopping = true;
  // Sent to the thread, not the process: it stays pending for that thread until
  // its sigwait takes it, however late the thread gets there.
  (void)::pthread_kill(waiter_.native_handle(), SIGHUP);
  waiter_.join();
}

void InterruptSignals::KeepUntilExit() {
  if (waiter_.joinable()) waiter_.detach();
  blocked_ = false;
}

}  // namespace kest::cmd
