#include "chat/chat_model.h"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

#include "base/heap.h"
#include "base/signals.h"
#include "base/text.h"
#include "chat/diff_view.h"
#include "chat/slash_commands.h"
#include "display/banner.h"
#include "display/palette.h"
#include "display/sanitize.h"
#include "display/styles.h"
#include "shell/process_group.h"
#include "tui/clipboard.h"
#include "tui/foreground.h"

namespace kest::chat {

namespace {

using display::DimStyle;
using display::StripControls;

const std::vector<std::string> kSpinnerFrames = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
constexpr int kMaxInputRows = 6;

// The input box's width, padding included and its border not, so that the box is
// as wide as the terminal less 2 columns; and the text's width inside it, which
// leaves the cell a row may take beyond it (the cursor at a full row's end) and
// one more. Both stay within a narrow terminal (from 6 columns), so that the box
// never wraps.
int inputBoxWidth(int width) { return std::max(4, width - 2); }
int inputTextWidth(int width) { return std::max(1, width - 6); }

// The folder's own name; the root has none, so it shows as "/".
std::string lastPathElement(const std::string& dir) {
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  const std::size_t slash = d.rfind('/');
  if (slash == std::string::npos || d == "/") return d;
  return d.substr(slash + 1);
}

// The end of text that can show in a live area of rows × width: a little more
// than rows lines, since lines longer than the width take several rows, and no
// more than two bytes for each cell of the area, enough to fill it in most
// scripts, so that a frame's cost does not grow with a long line. A line longer
// than that is cut a whole number of widths after its start: its ASCII rows then
// break where they would whole, and stay put while the line grows.
std::string_view proseTail(std::string_view text, int rows, int width) {
  if (rows <= 0) rows = 24;
  if (width <= 0) width = 80;
  const std::size_t budget = 2 * static_cast<std::size_t>(rows) * static_cast<std::size_t>(width);
  std::size_t pos = text.size();
  for (int n = 0; n <= rows; ++n) {
    // memrchr rather than rfind: a line may be megabytes long, and this runs every frame.
    const void* found = ::memrchr(text.data(), '\n', pos);
    const std::size_t nl = found == nullptr ? std::string_view::npos
                                            : static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
    const std::size_t lineStart = nl == std::string_view::npos ? 0 : nl + 1;
    if (text.size() - lineStart > budget) {
      const std::size_t w = static_cast<std::size_t>(width);
      const std::size_t cut = lineStart + (text.size() - budget - lineStart + w - 1) / w * w;
      return CutTailToBytes(text, text.size() - cut);
    }
    if (nl == std::string_view::npos) return text;
    pos = nl;
  }
  return text.substr(pos + 1);
}

// Windows line ends as plain line feeds.
std::string withoutCR(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

void postEvent(const std::shared_ptr<eventQueue>& events, chatEvent ev) { events->Send(std::move(ev)); }

// Writes on the way out, once the terminal layer has ended. The terminal may be
// gone: a failed write is not an error. Nor may it stop kest (a terminal that
// stops background writers, kest in the background): the text is left out then.
void writeTo(std::FILE* f, const std::string& text) {
  if (text.empty() || !tui::WriteCannotStop(::fileno(f))) return;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}
void writeOut(const std::string& text) { writeTo(stdout, text); }
void writeErr(const std::string& text) { writeTo(stderr, text); }

// The chat has ended: waits for a /rollback under way, with terminating signals
// absorbed meanwhile and one line saying so, and keeps one not yet begun from
// beginning. Gives the answer the chat has not shown, if any.
std::optional<rollbackAnswer> finishRollback(const chatModel& model) {
  liveWork& live = *model.Live();
  std::shared_ptr<rollbackOutcome> unshown = model.UnshownRollback();
  std::unique_lock restoring(live.restoring, std::defer_lock);
  if (!unshown) {
    restoring.lock();
    live.ended = true;
    return std::nullopt;
  }
  // kest now ends with the rollback's outcome, whatever signals come.
  AbsorbTerminatingSignals();
  // The terminal or the pipe behind standard output may be gone (a closed
  // window): a write then fails instead of ending kest half-way.
  std::signal(SIGPIPE, SIG_IGN);
  if (!restoring.try_lock()) {
    writeOut(DimStyle.Render("· finishing the rollback before exiting…") + "\n");
    restoring.lock();
  }
  live.ended = true;
  return unshown->answer;
}

}  // namespace

tui::Cmd waitEvent(std::shared_ptr<eventQueue> events) {
  return [events = std::move(events)]() -> tui::Msg {
    std::optional<chatEvent> first = events->Receive();
    if (!first) return {};
    eventBatchMsg batch;
    batch.events.push_back(std::move(*first));
    while (batch.events.size() < kEventBatch) {
      std::optional<chatEvent> more = events->TryReceive();
      if (!more) break;
      batch.events.push_back(std::move(*more));
    }
    return batch;
  };
}

tui::Cmd releaseHeapLater() {
  return [] { return tui::Msg(heapReleaseMsg{}); };
}

agent::EventSink queueSink(std::shared_ptr<eventQueue> events) {
  return [events = std::move(events)](const agent::Event& ev) { postEvent(events, agentEvMsg{ev}); };
}

// ---- uiApprover ------------------------------------------------------------------

agent::ApprovalDecision uiApprover::ask(std::shared_ptr<approveRequest> req) {
  if (!events_->Send(approveReqMsg{req})) return agent::ApprovalDecision::Deny;
  std::optional<agent::ApprovalDecision> d = req->response.Receive();
  return d.value_or(agent::ApprovalDecision::Deny);
}

agent::ApprovalDecision uiApprover::ApproveWrite(const std::string& path, const std::string& oldContent,
                                                 const std::string& newContent) {
  auto req = std::make_shared<approveRequest>();
  req->path = path;
  req->oldC = oldContent;
  req->newC = newContent;
  return ask(std::move(req));
}

agent::ApprovalDecision uiApprover::ApproveCommand(const std::string& command) {
  auto req = std::make_shared<approveRequest>();
  req->command = command;
  return ask(std::move(req));
}

agent::ApprovalDecision uiApprover::ApproveAction(const std::string& tool, const std::string& target) {
  auto req = std::make_shared<approveRequest>();
  req->action = tool;
  req->detail = target;
  return ask(std::move(req));
}

// ---- chatModel -----------------------------------------------------------------

chatModel::chatModel(chatSetup setup)
    : sp_(kSpinnerFrames, 12, display::Style().Foreground(display::ColorPrimary)),
      approver_(std::make_shared<uiApprover>(setup.events)),
      sessionTime_(std::chrono::steady_clock::now()),
      setup_(std::move(setup)) {
  ta_.SetPlaceholder("Ask Kest anything…  (/help for commands)");
  ta_.SetHeight(1);
  ta_.SetMaxHeight(kMaxInputRows);
  ta_.Focus();
}

void chatModel::Init(tui::Commands& out) {
  out.ClearScreen();
  const std::string header = " ◆ Kest " + setup_.version + " · " +
                             display::StripLine(lastPathElement(setup_.projectDir)) +
                             " · engine: " + display::StripLine(setup_.engineName);
  out.Print(display::Banner(setup_.version) + "\n" + DimStyle.Render(header) + "\n\n");
  out.EnableBracketedPaste();
  out.Run(waitEvent(setup_.events));
}

void chatModel::Update(const tui::Msg& msg, tui::Commands& out) {
  if (const auto* batch = std::any_cast<eventBatchMsg>(&msg)) {
    for (const chatEvent& ev : batch->events) handleEvent(ev, out);
    out.Run(waitEvent(setup_.events));
    return;
  }
  if (const auto* key = std::any_cast<tui::Key>(&msg)) {
    showBusyWarning_ = false;
    handleKey(*key, out);
    return;
  }
  if (std::any_cast<tui::ResumedMsg>(&msg)) {
    // The question is on screen again from the next frame; time stopped or in
    // the background was no time to read it.
    approvalDrawn_ = false;
    return;
  }
  if (std::any_cast<tui::StopMsg>(&msg)) {
    // Ended from outside: the closing view (none) is the last frame, as for /exit.
    quitting_ = true;
    return;
  }
  if (const auto* size = std::any_cast<tui::WindowSizeMsg>(&msg)) {
    w_ = size->Width;
    h_ = size->Height;
    t_.width = w_;
    ta_.SetWidth(inputTextWidth(w_));
    return;
  }
  if (const auto* ended = std::any_cast<shellEndedMsg>(&msg)) {
    std::erase_if(shells_, [&](const runningShell& s) { return s.id == ended->id; });
    out.Print(shellDoneText(ended->done));
    return;
  }
  if (const auto* answer = std::any_cast<slashAnswerMsg>(&msg)) {
    if (answer->restored) {
      restoring_ = false;
      rollback_ = nullptr;
    }
    out.Print(slashResultLine(answer->result));
    return;
  }
  if (std::any_cast<heapReleaseMsg>(&msg)) {
    TrimHeapAbove();
    return;
  }
  if (std::any_cast<tui::SpinnerTick>(&msg)) {
    // With nothing running the tick is not renewed; starting work renews it.
    if (!busy()) {
      ticking_ = false;
      return;
    }
    sp_.Update(msg, out);
    return;
  }
}

void chatModel::handleEvent(const chatEvent& ev, tui::Commands& out) {
  if (const auto* e = std::get_if<agentEvMsg>(&ev)) {
    for (std::string& p : handleAgentEvent(t_, e->ev)) out.Print(std::move(p));
    return;
  }
  if (const auto* d = std::get_if<agentDoneMsg>(&ev)) {
    showBusyWarning_ = false;
    cancelRun_ = nullptr;
    for (std::string& p : handleAgentDone(t_, d->outcome)) out.Print(std::move(p));
    // A long reply leaves its rendering and stream buffers behind as free heap.
    out.Run(releaseHeapLater());
    return;
  }
  if (const auto* a = std::get_if<approveReqMsg>(&ev)) {
    const approveRequest& r = *a->req;
    approval_ = a->req;
    quietSince_ = std::max(quietSince_, now());
    approvalDrawn_ = false;
    if (!r.path.empty()) {
      out.Print("\n" + renderFileDiff(r.path, r.oldC, r.newC, w_) + "\n");
    } else if (!r.action.empty()) {
      out.Print("\n" + DimStyle.Render(StripControls(r.action) + ": " + display::ShowControls(r.detail)) + "\n");
    } else {
      out.Print("\n" + DimStyle.Render("$ " + display::ShowControls(r.command)) + "\n");
    }
  }
}

void chatModel::answerApproval(agent::ApprovalDecision d) {
  (*approval_)->response.TrySend(d);
  approval_.reset();
}

// A key that does not answer the question (it came too soon, or it is a paste):
// what it types is kept for the input, what would act is dropped.
void chatModel::keepTyped(const tui::Key& key) {
  const bool types = key.code == tui::KeyCode::Paste || key.code == tui::KeyCode::Backspace ||
                     (key.code == tui::KeyCode::Rune && (key.mods & (tui::ModCtrl | tui::ModAlt)) == 0);
  if (!types) return;
  ta_.Update(key);
  syncTaHeight();
  refreshSlashSuggestions();
}

void chatModel::handleKey(const tui::Key& key, tui::Commands& out) {
  const std::string name = key.Name();
  // When the key arrived: the terminal layer stamps it as it reads it, so that
  // keys that waited behind a long update do not look as if they came after a
  // pause.
  const auto at = key.at != std::chrono::steady_clock::time_point{} ? key.at : now();
  const bool afterQuiet = at - quietSince_ >= kApprovalKeyDelay;
  quietSince_ = std::max(quietSince_, at);
  if (approval_) {
    // A paste is text, never an answer, whenever it comes.
    if (!afterQuiet || key.code == tui::KeyCode::Paste) {
      keepTyped(key);
      return;
    }
    if (name == "a" || name == "enter") {
      answerApproval(agent::ApprovalDecision::AllowOnce);
    } else if (name == "A") {
      answerApproval(agent::ApprovalDecision::AllowAlways);
    } else if (name == "n" || name == "N" || name == "esc") {
      answerApproval(agent::ApprovalDecision::Deny);
    }
    return;
  }
  const bool suggesting = !suggestions_.empty();
  if (name == "ctrl+c") {
    if (t_.running) {
      CancelRun();
    } else {
      quit(out);
    }
    return;
  }
  if (name == "ctrl+d") {
    submit(out);
    return;
  }
  if (name == "enter" || name == "ctrl+j" || name == "alt+enter" || name == "ctrl+alt+j") {
    if (name == "alt+enter" || name == "ctrl+alt+j") {
      ta_.InsertString("\n");
      syncTaHeight();
      refreshSlashSuggestions();
      return;
    }
    if (suggesting && shouldAcceptSlashSuggestion(ta_.Value())) {
      applySlashSuggestion();
    } else {
      submit(out);
    }
    return;
  }
  if (suggesting && name == "tab") {
    applySlashSuggestion();
    return;
  }
  if (suggesting && name == "down") {
    suggestIndex_ = (suggestIndex_ + 1) % suggestions_.size();
    return;
  }
  if (suggesting && name == "up") {
    suggestIndex_ = suggestIndex_ == 0 ? suggestions_.size() - 1 : suggestIndex_ - 1;
    return;
  }
  if (name == "esc") {
    if (suggesting) {
      clearSlashSuggestions();
    } else if (t_.running) {
      CancelRun();
    }
    return;
  }
  if (name == "ctrl+l") {
    if (!t_.running) setup_.agent->Reset();
    out.ClearScreen();
    return;
  }
  if (name == "ctrl+v") {
    tui::ClipboardOptions opts;
    opts.env = setup_.clipboardEnv;
    Result<std::string> text = tui::ReadClipboard(opts);
    if (!text || text->empty()) return;
    ta_.InsertString(withoutCR(*text));
    syncTaHeight();
    refreshSlashSuggestions();
    return;
  }
  ta_.Update(key);
  syncTaHeight();
  refreshSlashSuggestions();
}

std::chrono::steady_clock::time_point chatModel::now() const {
  return setup_.clock ? setup_.clock() : std::chrono::steady_clock::now();
}

resolvedEngine chatModel::engineSettings() const {
  if (!setup_.engineSettings) return std::pair{config::engineSettings{}, false};
  return setup_.engineSettings();
}

void chatModel::CancelRun() {
  if (cancelRun_) cancelRun_();
}

void chatModel::quit(tui::Commands& out) {
  quitting_ = true;
  out.Quit();
}

void chatModel::syncTaHeight() {
  const std::string v = ta_.Value();
  const int rows = static_cast<int>(std::count(v.begin(), v.end(), '\n')) + 1;
  ta_.SetHeight(std::min(rows, kMaxInputRows));
}

void chatModel::refreshSlashSuggestions() {
  std::vector<slashSuggestion> now = slashSuggestions(ta_.Value());
  suggestIndex_ = keptSuggestionIndex(suggestions_, suggestIndex_, now);
  suggestions_ = std::move(now);
}

void chatModel::clearSlashSuggestions() {
  suggestions_.clear();
  suggestIndex_ = 0;
}

void chatModel::applySlashSuggestion() {
  if (suggestions_.empty()) return;
  if (suggestIndex_ >= suggestions_.size()) suggestIndex_ = 0;
  ta_.SetValue(suggestionCompletion(suggestions_[suggestIndex_]));
  syncTaHeight();
  refreshSlashSuggestions();
}

void chatModel::submit(tui::Commands& out) {
  const std::string value(TrimSpace(ta_.Value()));
  if (value.empty()) return;
  if (value.starts_with("/")) {
    ta_.Reset();
    ta_.SetHeight(1);
    clearSlashSuggestions();
    handleSlash(value, out);
    return;
  }
  if (taskRunning()) {
    showBusyWarning_ = true;
    return;
  }
  ta_.Reset();
  ta_.SetHeight(1);
  clearSlashSuggestions();
  out.Print("\n" + display::PromptStyle.Render("❯ ") + display::StrongStyle.Render(value) + "\n");

  if (setup_.snapshot) {
    if (auto snap = setup_.snapshot(setup_.projectDir)) {
      if (!snap->first.empty()) {
        out.Print(DimStyle.Render("· snapshot " + StripControls(snap->first) + " saved (undo with /rollback)") + "\n");
      } else if (!snap->second.empty()) {
        out.Print(DimStyle.Render("· " + StripControls(snap->second)) + "\n");
      }
    }
  }

  const agent::PermissionMode permission = setup_.permission;
  setup_.agent->Permission = permission;
  const bool attach = permission == agent::PermissionAsk || permission == agent::PermissionAutoSafe || approveMode_;
  setup_.agent->Approver = attach ? std::static_pointer_cast<agent::Approver>(approver_) : nullptr;
  t_.approverAttached = attach;

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancelRun_ = cancel;
  t_.running = true;
  t_.runStart = std::chrono::steady_clock::now();
  startTicking(out);

  // Detached: the worker holds what it uses, and the chat may end before it does.
  live_->workers.fetch_add(1);
  std::thread([ag = setup_.agent, events = setup_.events, live = live_, ctx = ctx, request = value] {
    agent::Outcome outcome = ag->Run(ctx, request);
    events->Send(agentDoneMsg{std::move(outcome)});
    live->workers.fetch_sub(1);
  }).detach();
}

void chatModel::startTicking(tui::Commands& out) {
  if (ticking_) return;
  ticking_ = true;
  out.Run(sp_.Tick());
}

void chatModel::handleSlash(const std::string& input, tui::Commands& out) {
  const SlashCommand c = parseSlash(input, taskRunning());
  if (!c.refusal.empty()) {
    out.Print(slashResultLine(c.refusal));
    return;
  }
  (this->*c.entry->handler)(c, out);
}

std::string chatModel::statusText() const {
  statusInputs in;
  if (approval_) {
    const approveRequest& r = **approval_;
    in.approval = pendingApproval{r.action, r.path};
  }
  in.showBusyWarning = showBusyWarning_;
  in.permission = setup_.permission;
  in.spinnerFrame = sp_.View();
  if (restoring_) in.restore = restoreActivity{restoreTyped_, restoreStart_};
  if (!shells_.empty()) in.shells = shellActivity{shells_.back().command, shells_.back().start, shells_.size()};
  in.now = std::chrono::steady_clock::now();
  return statusLine(t_, in);
}

std::string chatModel::View() {
  if (quitting_) return "";
  if (approval_ && !approvalDrawn_) {
    // The question reaches the screen with this frame, after the prints before it
    // (a long diff on a slow terminal): the wait for an answer counts from here.
    approvalDrawn_ = true;
    quietSince_ = std::max(quietSince_, now());
  }
  std::string v;
  if (!t_.activeProse.empty()) {
    v += "\n";
    v += proseTail(t_.activeProse, h_, w_);
  }
  v += "\n\n";
  if (!suggestions_.empty()) v += renderSlashSuggestions(suggestions_, suggestIndex_, w_) + "\n";
  v += statusText() + "\n";
  const display::Style box = (taskRunning() ? display::InputBoxBusyStyle : display::InputBoxStyle).Width(inputBoxWidth(w_));
  v += box.Render(ta_.View()) + "\n";
  v += " " + t_.meter.Display();
  return v;
}

std::string chatModel::SummaryText(std::chrono::steady_clock::time_point now) const {
  if (t_.meter.TotalSessionTokens() <= 0) return "";
  return "\n" + display::StrongStyle.Render("Session summary") + "\n" +
         t_.meter.SessionSummary(std::chrono::duration_cast<std::chrono::nanoseconds>(now - sessionTime_)) + "\n";
}

Status runChatProgram(chatModel& model) {
  // From the end of the terminal layer kest is on its way out, which a write to
  // the terminal must never stop, kest in the background or not.
  tui::BlockTerminalStops();
  tui::ProgramOptions opts;
  opts.queryBackground = true;
  // Once the terminal layer no longer takes them, a terminating signal that
  // comes while a /rollback restores is absorbed (and every later one with it);
  // otherwise it goes on, and no restore begins after it.
  SignalHandler finishing(kTerminatingSignals, [live = model.Live()](int) {
    std::unique_lock restoring(live->restoring, std::try_to_lock);
    if (!restoring.owns_lock()) return true;
    live->ended = true;
    return false;
  });
  Status status;
  {
    tui::Program program(model, opts);
    status = program.Run();
  }
  // The terminal is restored; whatever ended the program ends the chat.
  model.Quit();
  model.CancelRun();
  std::optional<rollbackAnswer> rollback = finishRollback(model);
  if (status && rollback && !rollback->restored) status = Fail(rollback->text);
  if (rollback && rollback->restored) writeOut(slashResultLine(rollback->text));
  // A worker that nothing cancels (a verification between its checks) may still
  // start a command: closed, the set kills it as it starts.
  shell::RunningGroups().Close();
  shell::RunningGroups().KillAll();
  writeOut(model.SummaryText(std::chrono::steady_clock::now()));
  if (model.WorkAlive()) {
    // Ended here, past the static objects the work may still use.
    if (!status) writeErr(StripControls(status.error().message()) + "\n");
    _exit(status ? 0 : 1);
  }
  return status;
}

}  // namespace kest::chat
