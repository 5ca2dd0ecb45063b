#include "cmd/interrupt.h"

#include <pthread.h>
#include <unistd.h>

#include <ctime>
#include <utility>

#include "shell/process_group.h"

namespace kest::cmd {

namespace {

// Ends the process by sig as if nobody had blocked it, after killing what it has
// started so far (an environment probe's programs run in sessions of their own,
// so the signal never reaches them, and they would outlive kest).
[[noreturn]] void dieBy(int sig) {
  shell::RunningGroups().Close();
  shell::RunningGroups().KillAll();
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  (void)::sigaction(sig, &dfl, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  (void)::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  (void)::raise(sig);
  ::_exit(128 + sig);  // not reached unless the signal is ignored elsewhere
}

}  // namespace

InterruptSignals::InterruptSignals() : state_(std::make_shared<waiterState>()) {
  sigemptyset(&state_->set);
  sigaddset(&state_->set, SIGINT);
  sigaddset(&state_->set, SIGTERM);
  sigaddset(&state_->set, SIGHUP);
  blocked_ = ::pthread_sigmask(SIG_BLOCK, &state_->set, &previous_) == 0;
  if (blocked_) waiter_ = std::thread([state = state_] { wait(state); });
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

void InterruptSignals::wait(const std::shared_ptr<waiterState>& state) {
  for (;;) {
    siginfo_t info{};
    const int sig = ::sigwaitinfo(&state->set, &info);
    if (sig < 0) continue;
    std::function<void()> call;
    {
      std::lock_guard<std::mutex> lock(state->mu);
      // Stop wakes this thread with a signal of the set aimed at it alone. One
      // from outside that came first is put back for whoever takes the signals
      // next (the chat's terminal layer), not lost.
      if (state->stopping) {
        const bool wakeUp = sig == SIGHUP && info.si_pid == ::getpid();
        if (!wakeUp) (void)::kill(::getpid(), sig);
        return;
      }
      if (!state->started) dieBy(sig);
      if (state->interrupted) continue;
      state->interrupted = true;
      call = std::move(state->onInterrupt);
    }
    if (call) call();
  }
}

void InterruptSignals::Start(std::function<void()> onInterrupt) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->onInterrupt = std::move(onInterrupt);
  state_->started = true;
}

void InterruptSignals::Stop() {
  if (!waiter_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->stopping = true;
  }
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
