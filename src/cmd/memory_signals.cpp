#include "cmd/memory_signals.h"

#include "archive/lock.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <utility>

namespace kest::cmd {
namespace {

sigset_t shutdownSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

// Waits until one of fds is readable; gives its index, or -1 on an error.
int waitFor(pollfd* fds, nfds_t n) {
  for (;;) {
    int r = ::poll(fds, n, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents != 0) return static_cast<int>(i);
    }
  }
}

}  // namespace

ShutdownSignals::ShutdownSignals() : ctx_(Context::Background()) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  ctx_ = ctx;
  const sigset_t set = shutdownSet();
  if (::pthread_sigmask(SIG_BLOCK, &set, &previous_) != 0) return;
  signalFd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (signalFd_ < 0 || stopFd_ < 0) {
    // Without a way to wait for them, leave the signals as they were.
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    return;
  }
  waiter_ = std::thread([this, set, cancel = std::move(cancel)] {
    pollfd fds[2] = {{stopFd_, POLLIN, 0}, {signalFd_, POLLIN, 0}};
    if (waitFor(fds, 2) != 1) return;
    signalfd_siginfo info;
    [[maybe_unused]] ssize_t n = ::read(signalFd_, &info, sizeof info);
    cancel();
    // From now on this thread takes the signals with their default action: a
    // second one ends the process.
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    waitFor(fds, 1);
  });
}

ShutdownSignals::~ShutdownSignals() {
  if (waiter_.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stopFd_, &one, sizeof one);
    waiter_.join();
  }
  if (signalFd_ >= 0) ::close(signalFd_);
  if (stopFd_ >= 0) ::close(stopFd_);
  if (signalFd_ >= 0 && stopFd_ >= 0) ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

void AwaitShutdown(const Context& drain, const Context& served, std::chrono::milliseconds grace,
                   const std::function<void()>& exitNow) {
  auto [either, end] = Context::WithCancel(drain);
  DoneCallback onServed(served, end);
  (void)either.Wait();
  if (served.Done() || served.SleepFor(grace)) return;
  while (archive::HeldLockCount() > 0) {
    if (served.SleepFor(std::chrono::milliseconds(20))) return;
  }
  exitNow();
}

}  // namespace kest::cmd
