#include "cmd/interrupt.h"

#include <pthread.h>

#include <cerrno>
#include <utility>

namespace kest::cmd {

InterruptSignals::InterruptSignals() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  sigaddset(&set_, SIGHUP);
  blocked_ = ::pthread_sigmask(SIG_BLOCK, &set_, &previous_) == 0;
}

InterruptSignals::~InterruptSignals() {
  Stop();
  if (!blocked_) return;
  // A signal that came during the run's last moments is not the cue to die now
  // that the run has ended: it is taken and dropped. One that arrives after the
  // mask is back gets its old action, as without us.
  const timespec now{0, 0};
  while (::sigtimedwait(&set_, nullptr, &now) > 0) {
  }
  (void)::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

void InterruptSignals::Start(std::function<void()> onInterrupt) {
  if (!blocked_ || waiter_.joinable()) return;
  stopping_ = false;
  waiter_ = std::thread([this, onInterrupt = std::move(onInterrupt)] {
    bool interrupted = false;
    for (;;) {
      int sig = 0;
      if (::sigwait(&set_, &sig) != 0) continue;
      // Stop wakes this thread with a signal of the set aimed at it alone.
      if (stopping_.load()) return;
      if (!interrupted) {
        interrupted = true;
        onInterrupt();
      }
    }
  });
}

void InterruptSignals::Stop() {
  if (!waiter_.joinable()) return;
  stopping_ = true;
  // Sent to the thread, not the process: it stays pending for that thread until
  // its sigwait takes it, however late the thread gets there.
  (void)::pthread_kill(waiter_.native_handle(), SIGHUP);
  waiter_.join();
}

}  // namespace kest::cmd
