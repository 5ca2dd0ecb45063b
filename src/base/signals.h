// The signals kest acts on, taken in one place.
//
// main calls StartSignals before any other thread exists. It blocks the signals
// below in the calling thread, so every thread started later inherits the mask
// and none of them can die of one, or stop the process, by accident; and it
// starts the one thread that takes them (sigwaitinfo) and hands each to whoever
// asked for it: the innermost live SignalHandler whose set holds it, else the
// signal's default below. Nothing ever unblocks them again, except for the
// moment a default death or stop is carried out.
//
// Terminating signals (SIGINT, SIGTERM, SIGHUP) end kest, each in the way the
// running command chose: a run is cancelled, a server drains, the chat restores
// the terminal. Only the first one is handed out; every later one is absorbed,
// so a burst (a closed terminal sends SIGHUP more than once) cannot cut short
// what the first one started, above all the kill of every process group kest
// started. Their default is the signal's own end, after the exit hook (that kill).
//
// Job control: SIGTSTP's default stops the process, as the terminal asked;
// SIGCONT (the process has already been continued by then) and SIGWINCH do
// nothing by default. The chat's terminal layer and the setup dialogue take them
// while they run. From the first terminating signal on, SIGTSTP is absorbed too
// (handed to nobody) and StopProcess does nothing: a stop then would leave kest
// half-way out, with the groups it started still running.
//
// Children are started with an empty mask and default actions (src/shell), so
// none of this reaches them.
//
// When the signal thread cannot be started (a limit on the user's processes),
// nothing is blocked: every signal keeps its own action, so SIGINT, SIGTERM and
// SIGHUP end kest at once (without the exit hook, the handlers or a drain) and
// SIGTSTP stops it, rather than being held by nobody. AbsorbTerminatingSignals
// then ignores them.
#pragma once

#include <signal.h>

#include <array>
#include <functional>
#include <span>

namespace kest {

inline constexpr std::array<int, 3> kTerminatingSignals = {SIGINT, SIGTERM, SIGHUP};
inline constexpr std::array<int, 3> kJobControlSignals = {SIGTSTP, SIGCONT, SIGWINCH};

// Blocks the terminating and job-control signals in the calling thread. The
// first call also starts the thread that takes them and keeps beforeDeath, which
// a terminating signal's default runs (on that thread) before the process dies
// by the signal; later calls only block. Call it from main before any thread.
void StartSignals(std::function<void()> beforeDeath = {});

// While it lives, the signals of sigs go to onSignal, on the signal thread, in
// place of handlers made before it and of the defaults. onSignal returns whether
// it took the signal; false passes it on to the next handler out (or the
// default), for a handler that only has to undo something first. It must not
// block for long, nor make or destroy a SignalHandler.
class SignalHandler {
 public:
  SignalHandler(std::span<const int> sigs, std::function<bool(int sig)> onSignal);
  // Once it returns, onSignal is not running and is never called again.
  ~SignalHandler();
  SignalHandler(const SignalHandler&) = delete;
  SignalHandler& operator=(const SignalHandler&) = delete;

 private:
  friend struct signalDispatch;
  sigset_t set_{};
  std::function<bool(int)> onSignal_;
};

// kest is on its way out with a status of its own: from now on terminating
// signals are absorbed, the first one too, and so is SIGTSTP.
void AbsorbTerminatingSignals();

// Stops the process as SIGTSTP's default does (nothing when SIGTSTP is ignored,
// when the kernel drops it for an orphaned process group, or once kest is on its
// way out) and returns once it is continued.
void StopProcess();

}  // namespace kest
