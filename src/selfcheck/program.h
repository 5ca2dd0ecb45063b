// Running one build program of the baseline check: started directly (no shell)
// through the spawn layer, both output streams into one bounded log, under its own
// time-out.
#pragma once

#include <chrono>
#include <string>

#include "base/context.h"
#include "selfcheck/detect.h"

namespace kest::selfcheck {

struct ProgramRun {
  bool started = false;
  bool timedOut = false;   // the time-out passed and the tree was killed
  bool cancelled = false;  // the caller's context ended and the tree was killed
  int exitCode = -1;      // -1 when not started or ended by a signal
  std::string output;     // both streams in the order written, bounded (BoundedLog)
  std::chrono::nanoseconds duration{0};

  bool Succeeded() const { return started && !timedOut && !cancelled && exitCode == 0; }
};

// Runs cmd in dir with this process's environment (less the provider keys). Past
// timeout, or when ctx ends, the whole process tree is killed and the output is
// read for at most the runner's grace period more, so a program that left a child
// holding its output cannot make the check wait beyond that.
ProgramRun RunProgram(const Command& cmd, const std::string& dir, std::chrono::nanoseconds timeout,
                      const Context& ctx);

}  // namespace kest::selfcheck
