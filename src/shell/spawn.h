// Starting a program on Linux: the one spawn layer under the shell runner and every
// program that kest starts directly.
//
// The child leads a session of its own (so also its own process group, and it has
// no controlling terminal: a program that asks for a password on /dev/tty fails at
// once instead of waiting until the time-out), starts with an empty signal mask and
// every signal at its default action (what kest ignores, SIGPIPE among them, is not
// passed on), reads /dev/null as standard input, writes standard output and
// standard error into two pipes (or both into one), and inherits no other
// descriptor; the request may give it a pipe to read instead, and send either
// output to /dev/null. Its environment is ChildEnvironment's. The started group is
// entered into RunningGroups() (which kills it at once when kest is closing).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "shell/process_group.h"

namespace kest::shell {

struct SpawnRequest {
  // The program and its arguments. A program name without a slash is looked up on
  // the PATH (absolute entries only).
  std::vector<std::string> Argv;
  // The working directory; empty means this process's.
  std::string WorkDir;
  // The complete environment ("NAME=value" entries); absent means this process's.
  std::optional<std::vector<std::string>> Env;
  // Standard error goes into the pipe of standard output, so that one reader sees
  // both streams in the order in which they were written (Spawned::Stderr is then
  // empty).
  bool MergeStderr = false;
  // Standard input is a pipe whose write end is Spawned::Stdin, for text the
  // caller hands over (closing it is the end of the input).
  bool PipeStdin = false;
  // Standard output goes to /dev/null (and so does standard error with
  // MergeStderr); Spawned::Stdout is then empty.
  bool DiscardStdout = false;
  // Standard error goes to /dev/null, also with MergeStderr; Spawned::Stderr is
  // then empty.
  bool DiscardStderr = false;
  // An open descriptor of the working directory (borrowed: Spawn neither keeps nor
  // closes it), or -1. The child starts in the folder the descriptor holds, not in
  // whatever WorkDir names by then, so a folder opened beneath the project cannot
  // be swapped for a link to elsewhere between the check and the start; WorkDir
  // then only names it in errors. The child inherits no copy of it.
  int WorkDirFd = -1;
};

struct Spawned {
  std::shared_ptr<ProcessGroup> Group;
  UniqueFd Stdout;  // read ends, close-on-exec; empty when discarded
  UniqueFd Stderr;  // empty with MergeStderr or when discarded
  UniqueFd Stdin;   // write end, close-on-exec, with PipeStdin
};

// Starts the program. Failures read "stdin pipe: <cause>", "stdout pipe: <cause>",
// "stderr pipe: <cause>" or "start: <cause>", where a start cause names the directory ("chdir /x: no such
// file or directory") or the program ("fork/exec /usr/bin/x: permission denied",
// "exec: \"x\": executable file not found in $PATH").
kest::Result<Spawned> Spawn(const SpawnRequest& request);

}  // namespace kest::shell
