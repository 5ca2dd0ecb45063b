// First-run setup: the console dialogue that picks the provider, the endpoint where
// one is needed, the API key and the model, and saves them (config.toml and the
// Secret Service). It runs for `kest config set` and when a command that needs a
// provider finds none while standard input is a terminal.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace kest::config {

class DialogueSignals;

// Lines from a file descriptor through one 4096-byte buffer that every prompt of a
// dialogue shares, so text typed ahead of a prompt is kept for it. A line longer
// than the buffer is still read whole. Does not own the descriptor.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line with its line feed, or the last piece without one. Fails with
  // "EOF" at the end of input before any byte, or with the read error; with
  // "interrupted" (std::errc::interrupted) when the watched signals wake it
  // first, keeping what was read so far for the next call.
  Result<std::string> ReadLine();
  int fd() const { return fd_; }

  // The dialogue's signals, which wake a read in progress (nullptr: none). They
  // must outlive their use here.
  void Watch(DialogueSignals* signals) { signals_ = signals; }
  DialogueSignals* signals() const { return signals_; }

 private:
  bool waitForInput();

  static constexpr std::size_t kBufferSize = 4096;
  int fd_;
  DialogueSignals* signals_ = nullptr;
  std::string partial_;
  char buf_[kBufferSize];
  std::size_t pos_ = 0, end_ = 0;
};

// Prints label (no line break) and reads one line without its trailing CR and LF
// characters. With the reader watching the dialogue's signals, the label is
// shown again once the process is continued after a stop, and a terminating
// signal ends the question with a line break and "interrupted"
// (std::errc::interrupted).
Result<std::string> prompt(LineReader& in, std::ostream& out, std::string_view label);
// prompt with echo off when the reader's input is a terminal: the typed text never
// shows, a line break follows it, and the terminal gets its echo back on every way
// out (return, read error, a terminating signal: "interrupted"). Ctrl+Z gives
// the shell its modes back while kest is stopped; after fg echo is off again and
// the label shown again. When echo cannot be switched off, or the no-echo read
// fails otherwise, it falls back to prompt with the same label. Not a terminal:
// prompt.
Result<std::string> readSecret(LineReader& in, std::ostream& out, std::string_view label);

// The whole dialogue on cfg's engine table, reading standard input and writing
// standard output, then SaveConfig; its banner shows version. Errors: "setup
// aborted: …" (nothing saved; "setup aborted: interrupted" for a terminating
// signal, which the dialogue takes while it runs, as it takes Ctrl+Z) and
// "saving config: …"; a terminating signal during the save itself lets the save
// finish and ends with "interrupted". When no credential store
// can be reached, the key question is preceded by a note naming the variables
// that give a key, and the key stays in cfg for this run without being saved.
Status runFirstRunSetup(config::Config& cfg, std::string_view version);
// The same over the given reader and output.
Status runSetupDialogue(config::Config& cfg, LineReader& in, std::ostream& out, std::string_view version);

}  // namespace kest::config
