// The one way kest runs a shell command line: the agent's run_shell and
// setup_project tools, every build step, CLI check and check server of the
// verification, and the chat's /sh. Programs that need no shell (the baseline
// check, the version and compiler probes) use RunArgv, which shares everything
// but the interpreter.
//
// A run streams its output lines as they come (both streams, interleaved in the
// order they were read), enforces the runner's time-out, can be cancelled, kills
// the command's whole tree (see ProcessGroup) when it has to stop, and reports one
// Result. Callers receive lines until the line queue is closed, then the one
// result. The lines must be drained: while the queue is full the runner stops
// reading, and the command stops once its own output buffers fill.
//
// A time-out or a cancel always ends the run: after the kill the output gets
// kGracePeriod to reach its end (a process that escaped the tree may still hold
// it), then reading stops and the result is delivered.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace kest::shell {

inline constexpr std::chrono::seconds kDefaultTimeout{600};
// How long the output may take to end after a kill.
inline constexpr std::chrono::seconds kGracePeriod{2};
inline constexpr std::size_t kLineQueue = 64;

struct Config {
  // The working directory of the command; empty means this process's.
  std::string WorkDir;
  // The longest the command may run; NewRunner turns 0 or less into 600 s.
  std::chrono::nanoseconds Timeout{0};
  // The complete environment ("NAME=value" entries); absent means this process's.
  // Either way a name given twice counts once, with its last value, and provider
  // keys are never passed on (ChildEnvironment).
  std::optional<std::vector<std::string>> Env;
  // An open descriptor of the working directory, or -1: every command starts in
  // the folder it holds (SpawnRequest::WorkDirFd), and WorkDir only names it in
  // errors. Borrowed: it must stay open while the runner starts commands.
  int WorkDirFd = -1;
};

struct OutputLine {
  std::string Text;       // one line without its line ending
  bool IsStderr = false;  // the line came from standard error
  kest::Time Time;        // the moment it was read
};

struct Result {
  // The exit code; -1 when the command never started, was ended by a signal, or no
  // exit status is known.
  int ExitCode = -1;
  // From just before the start to the end of the command (0 when it never started).
  std::chrono::nanoseconds Duration{0};
  // The lines of both streams in the order they were passed on, joined by "\n";
  // bounded as OutputBuffer says.
  std::string Output;
  // Absent when the command ran to its end, whatever its exit code; else
  // "stdout pipe: …", "stderr pipe: …", "start: …", "timeout after 2m0s",
  // "cancelled", or a failure of waiting for the process.
  std::optional<Error> Err;
};

// What Run gives back at once.
struct Started {
  std::shared_ptr<Chan<OutputLine>> Lines;  // capacity 64, closed after the last line
  std::shared_ptr<Chan<Result>> Results;    // exactly one result, then closed
  // Stops the command; calling it again, or after the end, does nothing more.
  std::function<void()> Cancel;
};

class Runner {
 public:
  explicit Runner(Config cfg);

  const Config& config() const { return cfg_; }

  // Runs text with the command interpreter (FindInterpreter) as {shell, "-c", text}.
  Started Run(const Context& ctx, std::string_view text) const;
  // Runs a program directly; argv[0] is looked up on the PATH when it has no slash.
  Started RunArgv(const Context& ctx, std::vector<std::string> argv) const;

 private:
  Config cfg_;
};

// A runner with the time-out defaulted.
Runner NewRunner(Config cfg);

// Receives every line (handing each to onLine when given) and then the result: the
// calling order that Run asks of its callers, for those that need nothing else.
Result Collect(const Started& run, const std::function<void(const OutputLine&)>& onLine = {});

}  // namespace kest::shell
