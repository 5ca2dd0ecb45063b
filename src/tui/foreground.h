// The terminal and job control. A terminal belongs to one process group at a
// time, its foreground group; a process in another group (kest after Ctrl+Z and
// bg, or started with &, or continued by a shell's kill) that changes the
// terminal's modes, reads from it, or writes to it while the terminal stops
// background writers (TOSTOP) is stopped by the kernel (SIGTTOU, SIGTTIN). A stop
// then would hold kest with its work half done, deaf to the terminating signal
// that continued it. So kest touches its terminal only while it is in the
// foreground, and blocks those two signals while it has a terminal open, so that
// a call that races a move to the background fails (a read: EIO) or goes through
// (a write, a mode change) instead of stopping it.
#pragma once

#include <signal.h>

namespace kest::tui {

// Whether the calling process's group is the foreground group of the terminal
// fd is open on, as far as job control goes: also when the terminal has no
// foreground group, is not the process's controlling terminal (job control does
// not apply), or is gone (a call on it fails rather than stops).
bool InForeground(int tty);

// Whether writing to fd now cannot stop the process: fd is not a terminal, the
// process is in its foreground group, or the terminal lets background groups
// write (no TOSTOP).
bool WriteCannotStop(int fd);

// Blocks SIGTTOU and SIGTTIN in the calling thread, and so in the threads it
// starts, for good: for a process whose way out writes to what may be a terminal.
void BlockTerminalStops();

// While it lives, SIGTTOU and SIGTTIN are blocked in the calling thread, and so
// in the threads it starts meanwhile.
class TerminalStopsBlocked {
 public:
  TerminalStopsBlocked();
  ~TerminalStopsBlocked();
  TerminalStopsBlocked(const TerminalStopsBlocked&) = delete;
  TerminalStopsBlocked& operator=(const TerminalStopsBlocked&) = delete;

 private:
  sigset_t previous_{};
};

}  // namespace kest::tui
