#include "config/dialogue_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>

namespace kest::config {

namespace {

constexpr std::array<int, 5> kTaken = {SIGINT, SIGTERM, SIGHUP, SIGTSTP, SIGCONT};

}  // namespace

DialogueSignals::DialogueSignals(int tty) : tty_(tty) {
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  handler_.emplace(kTaken, [this](int sig) { return onSignal(sig); });
}

DialogueSignals::~DialogueSignals() {
  handler_.reset();
  EchoOn();
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

bool DialogueSignals::Interrupted() {
  std::lock_guard lock(mu_);
  return interrupted_;
}

bool DialogueSignals::TakeContinued() {
  std::lock_guard lock(mu_);
  char drain[64];
  while (wake_[0] >= 0 && ::read(wake_[0], drain, sizeof drain) > 0) {
  }
  // An interruption keeps waking every read that follows.
  if (interrupted_) wake();
  const bool was = continued_;
  continued_ = false;
  return was;
}

bool DialogueSignals::EchoOff() {
  std::lock_guard lock(mu_);
  if (echoOff_) return true;
  if (::tcgetattr(tty_, &saved_) != 0) return false;
  quiet_ = saved_;
  quiet_.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
  // TCSANOW, not TCSAFLUSH: text typed ahead of the prompt stays.
  if (::tcsetattr(tty_, TCSANOW, &quiet_) != 0) return false;
  echoOff_ = true;
  return true;
}

void DialogueSignals::EchoOn() {
  std::lock_guard lock(mu_);
  if (!echoOff_) return;
  (void)::tcsetattr(tty_, TCSANOW, &saved_);
  echoOff_ = false;
}

bool DialogueSignals::onSignal(int sig) {
  std::lock_guard lock(mu_);
  switch (sig) {
    case SIGTSTP:
      // The shell gets its own modes back while kest is stopped (a shell that
      // keeps no modes of its own, as dash, would be left without echo).
      if (echoOff_) (void)::tcsetattr(tty_, TCSANOW, &saved_);
      StopProcess();
      // SIGCONT follows, since it is blocked: that is where the modes come back.
      return true;
    case SIGCONT:
      // A shell that restores what a job had when it stopped has echo on by now,
      // and so has one that keeps no modes.
      if (echoOff_) (void)::tcsetattr(tty_, TCSANOW, &quiet_);
      continued_ = true;
      wake();
      return true;
    default:
      interrupted_ = true;
      wake();
      return true;
  }
}

void DialogueSignals::wake() {
  if (wake_[1] < 0) return;
  [[maybe_unused]] ssize_t n = ::write(wake_[1], "x", 1);
}

}  // namespace kest::config
