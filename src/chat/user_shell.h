// /sh: a command line the user runs in the project folder, outside the agent. It
// runs in the background (several may run at once), is not cancelled by Esc and
// ends at its time-out; the chat prints what it gave when it is done.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace kest::chat {

// The longest /sh may run.
inline constexpr std::chrono::seconds kUserShellTimeout{120};
// The most output bytes shown; the rest is replaced by kUserShellTruncated.
inline constexpr std::size_t kUserShellOutputBytes = 8000;
inline constexpr std::string_view kUserShellTruncated = "\n…[truncated]";

// What a finished /sh command delivers to the chat.
struct shellDoneMsg {
  std::string command;  // the command line as typed
  std::string output;   // both streams, cut to kUserShellOutputBytes
  int exit = 0;         // the exit code; -1 when it never started, timed out or was killed
};

// Runs line with the shell in projectDir, with the environment a child may see
// (no provider keys), and waits for it. The chat calls it from a pool command, so
// several run at once.
shellDoneMsg runUserShell(const std::string& projectDir, std::string_view line);

// What the chat prints for a finished command: "$ " and the command dimmed, the
// output, and for a non-zero exit code "exit code N" in the error style on a line
// of its own, then a line feed (so a command without output leaves an empty line
// under it). Command and output are stripped of control sequences.
std::string shellDoneText(const shellDoneMsg& done);

}  // namespace kest::chat
