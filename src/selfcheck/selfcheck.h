// The baseline check: does a project build in its present state, before the agent
// ever works in it? It recognises the project's kind from marker files in its root
// (go.mod, Cargo.toml, package.json, pyproject.toml or requirements.txt, Makefile,
// index.html), runs that kind's standard build commands one after the other, and
// reports a pass, a failure or a skip with the command that decided it.
//
// Programs are started directly (no shell), found on the PATH, in the project
// directory, with this process's environment less the provider key variables,
// standard input from /dev/null, and standard output and error in one log. Each
// command has its own time-out; a command past it has its whole process tree
// killed and the check fails with "timed out after <limit>" in its log. Nothing is
// kept between calls and nothing is reported as an error value.
#pragma once

#include <chrono>
#include <string>

#include "base/context.h"

namespace kest::selfcheck {

struct Result {
  bool Skipped = false;  // no build command was run
  // Why: "Static web project — no build step needed", or empty for a project whose
  // kind is not recognised.
  std::string SkipReason;
  // The command line that decided the outcome: the failing one, else the last one
  // run; "react18-compat-check" for the React 18 render check; empty when skipped.
  std::string Command;
  bool Passed = false;
  // The log ("$ <command line>" then the program's output, per command) with
  // warning-only lines dropped, or the React check's message.
  std::string Output;
  // Summed wall-clock time of the commands that ran (0 for a skip and for the
  // React check's failure).
  std::chrono::nanoseconds Duration{0};
};

// Checks the project in dir. A time-out of 0 (or less) means 180 s; it applies to
// each command separately. Blocks until the last command has ended. When ctx ends,
// the command under way has its tree killed, no other command runs, and the check
// fails with "cancelled" at the end of its log.
Result Run(const std::string& dir, std::chrono::nanoseconds timeout, const Context& ctx = Context::Background());

}  // namespace kest::selfcheck
