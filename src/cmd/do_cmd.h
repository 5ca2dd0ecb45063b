// kest do: one agent request without the chat, for scripts and other tools. It runs
// only in the modes that need no approvals, requires the agent to do work and
// verify it, prints the agent's events as plain text while they happen (flushed
// after each, so a pipe reads them live), optionally records the outcome as a proof
// in a work contract, and ends with "RESULT: VERIFIED OK" and status 0 or
// "RESULT: NOT VERIFIED" and status 1. No rollback snapshot is taken.
// Each action gets its flags and arguments as a plain struct; the parser fills it.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "base/error.h"
#include "display/sanitize.h"

namespace kest::cmd {

// kest do "<request>": runs one request without the chat and exits.
struct DoOptions {
  std::string dir;  // --dir
  std::string permission;  // --permission
  std::string contract;  // --contract
  std::vector<std::string> args;
};
// A run that is not verified has printed its verdict and gives a quietFailure
// (status 1, nothing on standard error); every other error is the command's.
Status runDo(const DoOptions& opts);

// The run's event sink: each event as plain text on out, without styles, flushed
// at once. Every text the model, a command or a file produced is stripped of
// terminal control sequences; the model's prose is stripped as one stream, so a
// sequence split between two pieces is still removed.
class EventPrinter {
 public:
  // out must outlive the printer.
  explicit EventPrinter(std::ostream& out) : out_(&out) {}

  void printEvent(const agent::Event& ev);
  // Ends the prose stream: what it still held back is written.
  void Finish();
  // Called once, on the printing thread, when out stops taking text (the reader of
  // the pipe has gone): nobody sees the run any more.
  void OnOutputLost(std::function<void()> fn) { onLost_ = std::move(fn); }

 private:
  void write(std::string_view text);
  void flush();

  std::ostream* out_;
  display::ControlStripper prose_;
  std::function<void()> onLost_;
};

}  // namespace kest::cmd
