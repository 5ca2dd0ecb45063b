#include "tui/foreground.h"

#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include <initializer_list>

namespace kest::tui {

bool InForeground(int tty) {
  const pid_t group = ::tcgetpgrp(tty);
  return group <= 0 || group == ::getpgrp();
}

bool WriteCannotStop(int fd) {
  termios modes{};
  if (::tcgetattr(fd, &modes) != 0) return true;  // not a terminal (or one that is gone)
  return (modes.c_lflag & TOSTOP) == 0 || InForeground(fd);
}

namespace {

sigset_t terminalStops() {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTTOU);
  sigaddset(&stops, SIGTTIN);
  return stops;
}

}  // namespace

void BlockTerminalStops() {
  const sigset_t stops = terminalStops();
  (void)::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
}

TerminalStopsBlocked::TerminalStopsBlocked() {
  const sigset_t stops = terminalStops();
  (void)::pthread_sigmask(SIG_BLOCK, &stops, &previous_);
}

// Only what this one blocked is unblocked: the rest of the mask may have changed
// meanwhile (the terminating signals blocked for good).
TerminalStopsBlocked::~TerminalStopsBlocked() {
  sigset_t unblock;
  sigemptyset(&unblock);
  for (int sig : {SIGTTOU, SIGTTIN}) {
    if (sigismember(&previous_, sig) == 0) sigaddset(&unblock, sig);
  }
  (void)::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
}

}  // namespace kest::tui
