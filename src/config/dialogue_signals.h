// The signals a console dialogue takes while it runs, so that it behaves as a
// program in a cooked terminal should while a person answers its questions:
//   - a terminating signal (Ctrl+C, SIGTERM, SIGHUP) ends the dialogue: from
//     then on Interrupted() holds and the read in progress is woken through
//     WakeFd(), to end with "interrupted";
//   - SIGTSTP (Ctrl+Z) gives the terminal back with the modes it had before echo
//     was switched off and stops the process;
//   - once continued (SIGCONT, also after a stop someone else asked for) echo is
//     off again where it was, and the read in progress is woken to show its
//     question again.
// The handlers run on base's signal thread; everything else on the dialogue's.
#pragma once

#include <termios.h>

#include <mutex>
#include <optional>

#include "base/signals.h"

namespace kest::config {

class DialogueSignals {
 public:
  // tty is the descriptor the answers are read from (a terminal or not); it is
  // not owned.
  explicit DialogueSignals(int tty);
  ~DialogueSignals();
  DialogueSignals(const DialogueSignals&) = delete;
  DialogueSignals& operator=(const DialogueSignals&) = delete;

  // Readable while a signal is waiting to be looked at (-1 when no pipe could be
  // made: the reads then go on without waking).
  int WakeFd() const { return wake_[0]; }
  // A terminating signal has arrived.
  bool Interrupted();
  // Whether the process was continued since the last call; empties WakeFd.
  bool TakeContinued();

  // Switches echo off on the terminal until EchoOn (false when it cannot be:
  // not a terminal). Text typed ahead of the switch stays.
  bool EchoOff();
  void EchoOn();

 private:
  bool onSignal(int sig);
  void wake();

  int tty_;
  int wake_[2] = {-1, -1};
  std::mutex mu_;  // guards what follows, and the terminal's modes
  termios saved_{}, quiet_{};
  bool echoOff_ = false;
  bool interrupted_ = false;
  bool continued_ = false;
  std::optional<SignalHandler> handler_;  // made last and gone first
};

}  // namespace kest::config
