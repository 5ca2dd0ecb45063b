// Running the pipeline's commands through the shell runner. Verification is never
// cancelled from outside: every command here runs under a context that nothing
// cancels and ends at its own time-out.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "verify/verify.h"

namespace kest::verify {

// What the pipeline uses of a runner's result.
struct CommandResult {
  int ExitCode = -1;  // -1 when the command never started or was killed
  std::chrono::nanoseconds Duration{0};
  std::string Output;              // every line, joined with "\n"
  std::optional<std::string> Err;  // the runner's error text: a time-out, a start failure
};

// Runs line in dir and waits for its end, draining its lines as it goes.
CommandResult RunCommand(const std::string& dir, const Env& env, const std::string& line,
                         std::chrono::nanoseconds timeout);

// A command left running in the background (an HTTP check's server). A collector
// task drains its lines and keeps them, each followed by "\n", while the kept text
// is not longer than collectLimit - 1 bytes; later lines are dropped.
class BackgroundCommand {
 public:
  BackgroundCommand(const std::string& dir, const Env& env, const std::string& line,
                    std::chrono::nanoseconds timeout, std::size_t collectLimit);
  // Stops the command and waits for its end.
  ~BackgroundCommand();
  BackgroundCommand(const BackgroundCommand&) = delete;
  BackgroundCommand& operator=(const BackgroundCommand&) = delete;

  // True once the command has ended by itself (never blocks).
  bool Ended();
  // Kills the command's process tree if it still runs, waits for its result and
  // for the collector; the same result on every call.
  CommandResult Stop();
  // A snapshot of the collected output.
  std::string Collected() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kest::verify
