#include "base/signals.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace kest {

namespace {

sigset_t takenSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kTerminatingSignals) sigaddset(&set, sig);
  for (int sig : kJobControlSignals) sigaddset(&set, sig);
  return set;
}

bool terminating(int sig) { return std::ranges::find(kTerminatingSignals, sig) != kTerminatingSignals.end(); }

// Ends the process by sig as if nobody had blocked it.
[[noreturn]] void dieBy(int sig) {
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  (void)::sigaction(sig, &dfl, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  (void)::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  (void)::raise(sig);
  ::_exit(128 + sig);  // not reached
}

}  // namespace

// The process-wide state: the handlers, innermost last, and the signal thread.
// Never destroyed, since the signal thread outlives main's static objects.
struct signalDispatch {
  std::mutex mu;      // guards everything below
  std::mutex callMu;  // held while the signal thread hands a signal out
  bool started = false;
  // No signal thread could be started: the signals keep their own actions.
  bool helperless = false;
  bool ending = false;  // terminating signals are absorbed
  std::thread::id thread;
  std::function<void()> beforeDeath;
  std::vector<SignalHandler*> handlers;

  static signalDispatch& get() {
    static auto* d = new signalDispatch;
    return *d;
  }

  void loop(sigset_t set) {
    for (;;) {
      const int sig = ::sigwaitinfo(&set, nullptr);
      if (sig > 0) deliver(sig);
    }
  }

  void deliver(int sig) {
    std::lock_guard call(callMu);
    std::vector<SignalHandler*> takers;
    {
      std::lock_guard lock(mu);
      if (terminating(sig)) {
        if (ending) return;
        ending = true;
      } else if (sig == SIGTSTP && ending) {
        return;  // a stop now would leave kest half-way out, its commands still running
      }
      // Innermost first. A handler destroyed meanwhile waits for callMu before
      // it is gone, so the pointers stay good while this call holds it.
      for (auto it = handlers.rbegin(); it != handlers.rend(); ++it) {
        if (sigismember(&(*it)->set_, sig)) takers.push_back(*it);
      }
    }
    for (SignalHandler* h : takers) {
      if (h->onSignal_(sig)) return;
    }
    if (terminating(sig)) {
      if (beforeDeath) beforeDeath();
      dieBy(sig);
    }
    if (sig == SIGTSTP) StopProcess();
  }
};

void StartSignals(std::function<void()> beforeDeath) {
  const sigset_t set = takenSet();
  signalDispatch& d = signalDispatch::get();
  std::lock_guard lock(d.mu);
  // Blocked with nobody to take them, they would never end kest.
  if (d.helperless) return;
  (void)::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (d.started) return;
  d.started = true;
  try {
    std::thread t([&d, set] { d.loop(set); });
    d.thread = t.get_id();
    t.detach();
  } catch (const std::system_error&) {
    (void)::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    d.helperless = true;
    return;
  }
  d.beforeDeath = std::move(beforeDeath);
}

SignalHandler::SignalHandler(std::span<const int> sigs, std::function<bool(int sig)> onSignal)
    : onSignal_(std::move(onSignal)) {
  sigemptyset(&set_);
  for (int sig : sigs) sigaddset(&set_, sig);
  signalDispatch& d = signalDispatch::get();
  std::lock_guard lock(d.mu);
  d.handlers.push_back(this);
}

SignalHandler::~SignalHandler() {
  signalDispatch& d = signalDispatch::get();
  bool onSignalThread = false;
  {
    std::lock_guard lock(d.mu);
    std::erase(d.handlers, this);
    onSignalThread = d.started && std::this_thread::get_id() == d.thread;
  }
  // A call in flight ends before this object does.
  if (!onSignalThread) {
    std::lock_guard wait(d.callMu);
  }
}

void AbsorbTerminatingSignals() {
  signalDispatch& d = signalDispatch::get();
  std::lock_guard lock(d.mu);
  d.ending = true;
  if (!d.helperless) return;
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (int sig : kTerminatingSignals) (void)::sigaction(sig, &ignore, nullptr);
}

void StopProcess() {
  {
    signalDispatch& d = signalDispatch::get();
    std::lock_guard lock(d.mu);
    if (d.ending) return;
  }
  struct sigaction current{};
  if (::sigaction(SIGTSTP, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) return;
  sigset_t one, previous;
  sigemptyset(&one);
  sigaddset(&one, SIGTSTP);
  if (::pthread_sigmask(SIG_UNBLOCK, &one, &previous) != 0) return;
  // Aimed at this thread, the only one that takes SIGTSTP now: its default
  // action stops every thread and returns here once the process is continued.
  (void)::raise(SIGTSTP);
  (void)::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace kest
