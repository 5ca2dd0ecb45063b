#include "chat/transcript.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "base/quote.h"
#include "base/text.h"
#include "chat/diff_view.h"
#include "chat/render.h"
#include "chat/styles.h"
#include "display/styles.h"

namespace kest::chat {

namespace {

// What the status line shows while verification runs, in place of the agent's
// own notice.
constexpr std::string_view kVerifyDetail = "build · vet · tests · runtime checks";

// The agent announces a verification with a detail ending in "...".
bool isVerifyNotice(std::string_view detail) { return TrimSpace(detail).ends_with("..."); }

// Ends the prose of a turn: what the stripper still holds is added, and the
// prose, when there is any to show, is printed rendered and emptied.
void finishProse(transcriptState& t, std::vector<std::string>& prints) {
  const std::string rest = t.proseStripper.Finish();
  t.activeProse += rest;
  t.lastProse += rest;
  if (t.activeProse.empty()) return;
  std::string rendered = renderMarkdown(t.activeProse, t.width);
  // Emptied with its buffer: a long reply's megabytes are not kept for the next turn.
  std::string().swap(t.activeProse);
  // Blank prose renders to nothing: no empty line for it.
  if (rendered.empty()) return;
  rendered += "\n";
  prints.push_back(std::move(rendered));
}

// What lastProse may hold beyond its text before a run's end gives it back.
constexpr std::size_t kProseSlack = 1 << 20;

std::int64_t nonNegative(std::int64_t v) { return v < 0 ? 0 : v; }

// Input, cache-read and cache-write tokens, each at least 0, summed without
// passing INT64_MAX: provider counts are outside numbers.
std::int64_t billedInput(const engine::Usage& u) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t sum = 0;
  for (std::int64_t v : {u.InputTokens, u.CacheReadTokens, u.CacheWriteTokens}) {
    v = nonNegative(v);
    sum = v > kMax - sum ? kMax : sum + v;
  }
  return sum;
}

// Adds what a cumulative usage report billed since the previous one to the meter;
// a report whose totals did not grow leaves the meter as it was.
void applyUsage(transcriptState& t, const engine::Usage& u) {
  const std::int64_t in = billedInput(u) - billedInput(t.prevUsage);
  const std::int64_t out = nonNegative(u.OutputTokens) - nonNegative(t.prevUsage.OutputTokens);
  if (in > 0 || out > 0) t.meter.Add(nonNegative(in), nonNegative(out));
  t.usage = u;
  t.prevUsage = u;
}

std::string toolDoneLine(const agent::Event& ev) {
  std::string line = "  ";
  line += ev.OK ? display::SuccessStyle.Render("✓") : display::ErrorStyle.Render("✗");
  line += " ";
  line += toolNameStyle.Render(display::StripLine(ev.Tool));
  if (!ev.Detail.empty()) line += " " + display::DimStyle.Render(display::StripLine(ev.Detail));
  return line + "\n";
}

std::string errorLine(std::string_view text) { return "\n" + display::ErrorStyle.Render("✗ " + std::string(text)) + "\n"; }

std::string approvalLine(const pendingApproval& a) {
  std::string question;
  if (!a.action.empty()) {
    question = "allow " + display::ShowLine(a.action) + "?";
  } else if (!a.path.empty()) {
    question = "apply this change to " + display::ShowLine(a.path) + "?";
  } else {
    question = "run this shell command?";
  }
  return " " + display::StrongStyle.Render(question) +
         display::DimStyle.Render("  [a/enter] allow once · [A] allow always · [n/esc] deny");
}

std::size_t atLeast10(std::int64_t n) { return static_cast<std::size_t>(std::max<std::int64_t>(n, 10)); }

// The warning that a request was refused because a task runs, after two blanks.
std::string busyWarning(const statusInputs& in) {
  if (!in.showBusyWarning) return "";
  return "  " + display::ErrorStyle.Render("· a task is already running — press Esc to cancel it first");
}

std::string runningLine(const transcriptState& t, const statusInputs& in) {
  std::string label = t.curTool.empty() ? "thinking" : t.curTool;
  if (!t.curTool.empty() && !t.curDetail.empty()) {
    label += " · " + trimTo(t.curDetail, atLeast10(std::int64_t{t.width} - 40));
  }
  std::string line = " " + in.spinnerFrame + " " + label + " " + display::DimStyle.Render(elapsedText(in.now - t.runStart));
  if (!t.lastLine.empty()) {
    const std::int64_t room = std::int64_t{t.width} - static_cast<std::int64_t>(label.size()) - 30;
    line += display::DimStyle.Render("  │ " + trimTo(t.lastLine, atLeast10(room)));
  }
  if (!t.note.empty()) line += "  " + display::DimStyle.Render(t.note);
  return line + busyWarning(in);
}

std::string restoreLine(const transcriptState& t, const restoreActivity& r, const statusInputs& in) {
  return " " + in.spinnerFrame + " rollback · " + trimTo(r.snapshot, atLeast10(std::int64_t{t.width} - 40)) + " " +
         display::DimStyle.Render(elapsedText(in.now - r.start)) + busyWarning(in);
}

std::string shellLine(const transcriptState& t, const shellActivity& sh, const statusInputs& in) {
  std::string line = " " + in.spinnerFrame + " sh · " + trimTo(sh.command, atLeast10(std::int64_t{t.width} - 40)) +
                     " " + display::DimStyle.Render(elapsedText(in.now - sh.start));
  if (sh.count > 1) line += "  " + display::DimStyle.Render("(+" + std::to_string(sh.count - 1) + " more)");
  return line;
}

std::string idleLine(agent::PermissionMode mode) {
  std::string hint = "Enter to send · Alt+Enter newline · /help";
  if (!mode.empty() && mode != agent::PermissionFullAuto) hint += " · " + std::string(mode.name);
  return " " + display::DimStyle.Render(hint);
}

}  // namespace

std::vector<std::string> handleAgentEvent(transcriptState& t, const agent::Event& ev) {
  std::vector<std::string> prints;
  const std::string_view kind = ev.Kind;
  if (kind == agent::kEventText) {
    const std::string safe = t.proseStripper.Feed(ev.Text);
    t.activeProse += safe;
    t.lastProse += safe;
    t.curTool.clear();
    t.curDetail.clear();
  } else if (kind == agent::kEventTurn) {
    finishProse(t, prints);
  } else if (kind == agent::kEventInfo) {
    prints.push_back(display::DimStyle.Render("· " + display::StripControls(ev.Text)) + "\n");
  } else if (kind == agent::kEventError) {
    // The run ends here: its prose so far comes before the error.
    finishProse(t, prints);
    prints.push_back(errorLine(friendlyError(ev.Err)));
  } else if (kind == agent::kEventRetry) {
    // The attempt that streamed this prose is over; the next starts afresh.
    finishProse(t, prints);
    t.note = "engine busy — retrying (attempt " + std::to_string(ev.Attempt) + ")";
  } else if (kind == agent::kEventUsage) {
    applyUsage(t, ev.Usage);
  } else if (kind == agent::kEventVerify) {
    if (isVerifyNotice(ev.Detail)) {
      t.curTool = "verify";
      t.curDetail = kVerifyDetail;
    } else {
      prints.push_back("\n" + renderVerify(ev.OK, ev.Detail, t.width) + "\n");
    }
  } else if (kind == agent::kEventFileDiff) {
    if (!t.approverAttached) {
      prints.push_back("\n" + renderFileDiff(ev.Path, ev.OldContent, ev.NewContent, t.width) + "\n");
    }
  } else if (kind == agent::kEventToolDone) {
    t.curTool.clear();
    t.curDetail.clear();
    t.lastLine.clear();
    prints.push_back(toolDoneLine(ev));
  } else if (kind == agent::kEventToolStart) {
    t.curTool = display::StripLine(ev.Tool);
    // What runs, shown as it is: a command's line feeds as "\n".
    t.curDetail = display::ShowLine(ev.Detail);
    t.lastLine.clear();
  } else if (kind == agent::kEventToolOutput) {
    t.lastLine = display::StripControls(ev.Text);
  }
  // "done" and kinds this chat does not know change nothing.
  return prints;
}

std::vector<std::string> handleAgentDone(transcriptState& t, const agent::Outcome& outcome) {
  std::vector<std::string> prints;
  finishProse(t, prints);
  if (t.lastProse.capacity() - t.lastProse.size() > kProseSlack) t.lastProse.shrink_to_fit();
  t.running = false;
  t.curTool.clear();
  t.curDetail.clear();
  t.lastLine.clear();
  t.note.clear();
  if (outcome.Detail == "cancelled") {
    prints.push_back(display::DimStyle.Render("· cancelled") + "\n");
  } else if (!outcome.OK && !outcome.Detail.empty()) {
    prints.push_back(errorLine(display::StripControls(outcome.Detail)));
  }
  return prints;
}

std::string statusLine(const transcriptState& t, const statusInputs& in) {
  if (in.approval) return approvalLine(*in.approval);
  if (t.running) return runningLine(t, in);
  if (in.restore) return restoreLine(t, *in.restore, in);
  if (in.shells && in.shells->count > 0) return shellLine(t, *in.shells, in);
  return idleLine(in.permission);
}

std::string elapsedText(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d < nanoseconds::zero()) d = nanoseconds::zero();
  seconds whole = duration_cast<seconds>(d);
  if (d - whole >= milliseconds(500)) ++whole;
  return FormatDuration(whole);
}

}  // namespace kest::chat
