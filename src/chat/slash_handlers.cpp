// The chat model's slash command handlers, one per row of slashCommands(). Each
// runs on the interface thread once the line has parsed without a refusal; those
// that read the project's records or snapshots, or restore one, hand that work to
// the pool and answer with a slashAnswerMsg.
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "chat/chat_model.h"
#include "chat/reports.h"
#include "chat/slash_commands.h"
#include "chat/slash_results.h"
#include "display/sanitize.h"
#include "project/wiki.h"
#include "tui/clipboard.h"

namespace kest::chat {

namespace {

// For a result already in hand: it is printed within the handler's own call, and no message comes
// back for it.
void answer(tui::Commands& out, std::string_view result) { out.Print(slashResultLine(result)); }

// Runs job on the pool; its text is the command's answer.
void answerLater(tui::Commands& out, std::function<std::string()> job) {
  // The job runs after the handler has returned, so handlers capture what it needs by value, and
  // never this or the SlashCommand.
  out.Run([job = std::move(job)]() -> tui::Msg { return slashAnswerMsg{job()}; });
}

}  // namespace

void chatModel::slashHelp(const SlashCommand&, tui::Commands& out) { answer(out, slashHelpText()); }

void chatModel::slashClear(const SlashCommand&, tui::Commands& out) {
  setup_.agent->Reset();
  out.ClearScreen();
  out.Run(releaseHeapLater());
}

void chatModel::slashTokens(const SlashCommand&, tui::Commands& out) { answer(out, tokensResult(t_.meter)); }

void chatModel::slashStatus(const SlashCommand&, tui::Commands& out) {
  // Everything the report needs from the model is gathered here on the interface thread. The pool
  // job sees only this snapshot, so it never reads the meter or setup_ while the model changes
  // them.
  SessionStatus s;
  s.running = taskRunning();
  s.engine = setup_.engineName;
  s.permission = setup_.permission.name;
  s.inputTokens = t_.meter.SessionInputTokens;
  s.outputTokens = t_.meter.SessionOutputTokens;
  answerLater(out, [s = std::move(s), dir = setup_.projectDir] { return projectStatus(s, dir); });
}

void chatModel::slashCopy(const SlashCommand&, tui::Commands& out) {
  // With no prose the clipboard is left alone, so its present contents survive, and written keeps
  // its default, which copyResult does not look at.
  Status written;
  if (!t_.lastProse.empty()) {
    tui::ClipboardOptions opts;
    opts.env = setup_.clipboardEnv;
    written = tui::CopyText(t_.lastProse, opts, out);
  }
  answer(out, copyResult(t_.lastProse, written));
}

void chatModel::slashMemory(const SlashCommand&, tui::Commands& out) {
  answer(out, project::projectMemory(setup_.projectDir));
}

void chatModel::slashWiki(const SlashCommand&, tui::Commands& out) { answer(out, wikiIndex(setup_.projectDir, 40)); }

void chatModel::slashRecall(const SlashCommand& c, tui::Commands& out) {
  answerLater(out, [dir = setup_.projectDir, query = c.arg] { return recallWiki(dir, query, 8); });
}

void chatModel::slashRemember(const SlashCommand& c, tui::Commands& out) {
  answer(out, rememberResult(project::appendProjectMemory(setup_.projectDir, c.arg)));
}

void chatModel::slashHistory(const SlashCommand&, tui::Commands& out) {
  answerLater(out, [] { return snapshotHistory(10); });
}

void chatModel::slashRollback(const SlashCommand& c, tui::Commands& out) {
  restoring_ = true;
  restoreStart_ = std::chrono::steady_clock::now();
  // Only the text kept for display is stripped; doRollback below gets the argument as it was
  // typed.
  restoreTyped_ = display::StripLine(c.arg);
  // A fresh outcome for each rollback, held by both the model and the job. The job fills it before
  // returning its message, so the answer can be read even if that message is not handled.
  rollback_ = std::make_shared<rollbackOutcome>();
  startTicking(out);
  out.Run([live = live_, outcome = rollback_, dir = setup_.projectDir, typed = c.arg]() -> tui::Msg {
    // The lock is held for the whole restore and ended is read under it. Code that takes the same
    // mutex therefore waits for a running restore, and a job that finds ended set restores nothing
    // and leaves the outcome's answer unset.
    std::lock_guard restoring(live->restoring);
    if (live->ended) return {};
    outcome->answer = doRollback(dir, typed);
    return slashAnswerMsg{outcome->answer->text, true};
  });
}

void chatModel::slashRuns(const SlashCommand&, tui::Commands& out) {
  answer(out, verificationRuns(setup_.projectDir, 10));
}

void chatModel::slashAudit(const SlashCommand&, tui::Commands& out) { answer(out, auditTrail(setup_.projectDir, 12)); }

void chatModel::slashApprove(const SlashCommand&, tui::Commands& out) {
  ApprovalToggle t = toggleApproval(approveMode_);
  // approveMode_ and setup_.permission describe one choice and must change together, here and in
  // slashPermissions.
  approveMode_ = t.approveMode;
  setup_.permission = t.permission;
  answer(out, t.result);
}

void chatModel::slashPermissions(const SlashCommand& c, tui::Commands& out) {
  if (c.arg.empty()) {
    answer(out, permissionsResult(setup_.permission));
    return;
  }
  setup_.permission = c.permission;
  // Keeps the toggle in step with the mode: after "/permissions ask" it is on, so the next
  // /approve switches approval off instead of asking for it again.
  approveMode_ = approveModeFor(c.permission);
  answer(out, permissionSetResult(c.permission));
}

void chatModel::slashEngine(const SlashCommand&, tui::Commands& out) { answer(out, engineResult(setup_.engineName)); }

void chatModel::slashModel(const SlashCommand& c, tui::Commands& out) {
  if (c.arg.empty()) {
    const std::string pinned = setup_.pinnedModel ? setup_.pinnedModel() : std::string();
    // The suggestions text is a temporary that may be gone before the first pass; the loop is
    // sound because the returned vector owns its strings.
    for (const std::string& r :
         modelOverviewResults(setup_.engineName, pinned, formatInlineModelSuggestions(engineSettings(), ""))) {
      answer(out, r);
    }
    return;
  }
  // Tested only after the empty argument, so the overview above also works when no provider can be
  // switched.
  if (!setup_.switchModel) {
    answer(out, "no provider configured — run `kest config set` first");
    return;
  }
  chatSetup::switched s = setup_.switchModel(c.arg);
  // On failure the agent's provider and engineName are both still the earlier ones.
  if (!s.provider) {
    answer(out, s.failure);
    return;
  }
  setup_.agent->Provider = s.provider;
  // Must follow the provider: /engine, /status and /model report this name and do not ask the
  // agent.
  setup_.engineName = s.provider->Name();
  answer(out, "switched project to " + display::StripLine(setup_.engineName));
}

void chatModel::slashModels(const SlashCommand& c, tui::Commands& out) {
  answer(out, formatInlineModelSuggestions(engineSettings(), c.arg));
}

void chatModel::slashShell(const SlashCommand& c, tui::Commands& out) {
  // Counted before the job is queued, so a shell still waiting for a pool thread is already
  // included.
  live_->shells.fetch_add(1);
  const int id = ++nextShellID_;
  // The id ties the end message to this entry, as several shells may run at once. The stripped
  // command is for display; the job runs the line as typed.
  shells_.push_back({id, display::StripControls(c.arg), std::chrono::steady_clock::now()});
  startTicking(out);
  out.Run([id, projectDir = setup_.projectDir, line = c.arg, live = live_]() -> tui::Msg {
    shellEndedMsg ended{id, runUserShell(projectDir, line)};
    // Lowered by the job itself through its own copy of live_, so the count falls as soon as the
    // command has ended, without waiting for the interface thread to handle the message.
    live->shells.fetch_sub(1);
    return ended;
  });
}

void chatModel::slashExit(const SlashCommand&, tui::Commands& out) { quit(out); }

}  // namespace kest::chat
