// The transcript of a run without the chat (kest do): each agent event as plain
// text on a stream, without styles, flushed at once so that a pipe reads the run
// live. Every text the model, a command or a file produced is stripped of terminal
// control sequences, except a call's summary in its header (the command or path
// it acts on), whose controls and line feeds show visibly; the model's prose is
// stripped as one stream, so a sequence split between two pieces is still removed.
#pragma once

#include <functional>
#include <ostream>
#include <string_view>

#include "agent/agent.h"
#include "display/sanitize.h"

namespace kest::chat {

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
  // The running call's header line is printed: every executed call ends with its
  // tool_done, so this holds from its start to its end.
  bool headerShown_ = false;
};

}  // namespace kest::chat
