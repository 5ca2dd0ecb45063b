// Preparing a run_shell command line before it runs: the line is split at its
// "&&" operators, leading `cd` and `mkdir` parts are carried out by the agent
// itself (so a bare `cd` persists from one call to the next and no directory
// outside the project is reached), and every change made is reported as a note
// for the model.
//
// Two flavours. Under bash (Linux) the agent takes a leading `cd` or `mkdir` part
// only when nothing in it needs the shell; from the first part it leaves, the line
// goes to bash exactly as written. Under cmd the common Unix file commands are
// also rewritten into their cmd forms, those that cannot be are dropped, and
// redirections to /dev/null are removed.
//
// Directories are project-relative with "/" separators; "" is the project root,
// shown as "." (displayDir). Pure functions of their arguments, except that an
// absolute path is compared with the project root as it resolves on disk.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kest::agent {

enum class ShellFlavour { Bash, Cmd };

struct PreparedCommand {
  // What is left to run; empty when nothing is.
  std::string CommandLine;
  // The directory the command line runs in.
  std::string RunDir;
  // The agent's shell directory after this call.
  std::string PersistentDir;
  // Directories that leading mkdir parts asked for, to be created before anything runs.
  std::vector<std::string> MkDirs;
  // One text per change made to the line.
  std::vector<std::string> Notes;
};

// Fails with "empty command" for a blank command, or with resolveRelDir's error.
// root is the project root on disk, used only to take absolute paths inside it
// as relative ones.
Result<PreparedCommand> prepareCommand(std::string_view command, std::string_view shellCwd, std::string_view root,
                                       ShellFlavour flavour);

// The parts between the "&&" operators, blanks kept. Cmd: only double quotes
// protect an "&&". Bash: single quotes, double quotes and backslash escapes do.
std::vector<std::string> splitOnChain(std::string_view text, ShellFlavour flavour);

// The project-relative directory that arg names from cur. An absolute path is
// taken from the project root (after a path inside root is made relative to it).
// A directory outside the project fails with
// "cd/mkdir outside the project root is not allowed: %q".
Result<std::string> resolveRelDir(std::string_view root, std::string_view cur, std::string_view arg);

// Adds "rewrote %q -> %q" when the trimmed given part and the rewritten text differ.
void appendIfRewritten(std::vector<std::string>& notes, std::string_view given, std::string_view rewritten);

// "." for the root, else dir.
std::string displayDir(std::string_view dir);

// One part of a line for cmd: the rewritten part (empty when dropped) and a note
// (empty when the rewrite needs none).
struct Translation {
  std::string Part;
  std::string Note;
};
Translation winTranslate(std::string_view part);

// arg with "\" separators; URLs unchanged.
std::string winPath(std::string_view arg);

// A check's program invocation for cmd: "./x" becomes ".\x", and a bare "x.exe"
// is run from the current directory as ".\x.exe".
std::string winifyInvocation(std::string_view command);

}  // namespace kest::agent
