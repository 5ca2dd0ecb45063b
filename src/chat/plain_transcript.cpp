#include "chat/plain_transcript.h"

#include <string>
#include <utility>

namespace kest::chat {

namespace {

using display::ShowLine;
using display::StripControls;
using display::StripLine;

std::string trimTrailingNewlines(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

}  // namespace

void EventPrinter::write(std::string_view text) {
  if (text.empty()) return;
  *out_ << text;
}

void EventPrinter::flush() {
  out_->flush();
  if (out_->fail() && onLost_) std::exchange(onLost_, nullptr)();
}

void EventPrinter::Finish() {
  write(prose_.Finish());
  flush();
}

void EventPrinter::printEvent(const agent::Event& ev) {
  const std::string_view kind = ev.Kind;
  if (kind == agent::kEventText) {
    write(prose_.Feed(ev.Text));
    flush();
    return;
  }
  // Prose pieces belong to one model answer; anything else that prints ends it.
  if (kind != agent::kEventUsage && kind != agent::kEventFileDiff && kind != agent::kEventToolStart) {
    write(prose_.Finish());
  }
  if (kind == agent::kEventInfo) {
    write("\n[harness] " + StripControls(ev.Text) + "\n");
  } else if (kind == agent::kEventError) {
    write("\nERROR: " + StripLine(ev.Err ? ev.Err->message() : std::string()) + "\n");
  } else if (kind == agent::kEventRetry) {
    write("\n[engine busy — retrying, attempt " + std::to_string(ev.Attempt) + "]\n");
  } else if (kind == agent::kEventVerify) {
    write("\n--- verification ---\n" + StripControls(trimTrailingNewlines(ev.Detail)) + "\n--------------------\n");
  } else if (kind == agent::kEventToolDone) {
    // A call whose input has no summary (list_files {}, an unknown tool) started
    // without a header; its result still says which tool it is.
    if (!headerShown_) write("\n[" + StripLine(ev.Tool) + "]\n");
    headerShown_ = false;
    write(std::string("  -> ") + (ev.OK ? "ok" : "FAIL") + ": " + StripLine(ev.Detail) + "\n");
  } else if (kind == agent::kEventToolStart) {
    // Only the start of an executed call carries its summary; the start the
    // model's stream announces has none and prints nothing. The summary is what
    // runs (a command, a path): its line feeds and other controls show as
    // escapes, so a second command never reads as part of the first.
    if (!ev.Detail.empty()) {
      write(prose_.Finish());
      write("\n[" + StripLine(ev.Tool) + "] " + ShowLine(ev.Detail) + "\n");
      headerShown_ = true;
    }
  } else if (kind == agent::kEventToolOutput) {
    write("  | " + StripControls(ev.Text) + "\n");
  }
  flush();
}

}  // namespace kest::chat
