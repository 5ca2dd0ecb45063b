// The terminal chat: one Agent for the session, a request at a time on a worker
// thread, and the live area that shows what the run does while the scrollback
// keeps what is finished.
//
// Threads. The interface thread alone owns chatModel (Init, Update, View). The
// worker that runs a request, the approver it calls and the event queue between
// them are shared-owned, so a worker that outlives the chat (the user quit while
// it ran) touches nothing freed. Everything the worker has to say goes through the
// events queue: agent events, the run's outcome and approval requests. One
// receive on the queue is pending at a time (waitEvent); it hands over everything
// already waiting as one batch, which the model handles event by event. Slash
// commands that read the project's records or snapshots, or restore one, and /sh
// do their work as program commands on the pool and hand their answer back as a
// message, so that a large .kest folder does not hold up the keys.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent/agent.h"
#include "agent/approval.h"
#include "agent/permission_mode.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "chat/model_suggestions.h"
#include "chat/reports.h"
#include "chat/slash_commands.h"
#include "chat/slash_suggestions.h"
#include "chat/transcript.h"
#include "chat/user_shell.h"
#include "engine/types.h"
#include "tui/program.h"
#include "tui/spinner.h"
#include "tui/textarea.h"

namespace kest::chat {

// One pending approval. path, oldC and newC for a file write, command for a shell
// command, action and detail (the tool and its target) for another action. The
// worker waits on response for the user's one answer.
struct approveRequest {
  std::string path, command, action, detail, oldC, newC;
  Chan<agent::ApprovalDecision> response{1};
};

struct agentEvMsg {
  agent::Event ev;
};
struct agentDoneMsg {
  agent::Outcome outcome;
};
struct approveReqMsg {
  std::shared_ptr<approveRequest> req;
};

using chatEvent = std::variant<agentEvMsg, agentDoneMsg, approveReqMsg>;
using eventQueue = Chan<chatEvent>;

inline constexpr std::size_t kEventQueueCapacity = 512;
// How long no key may arrive before a key answers an approval question: the
// question must have been on screen that long, and every key restarts the wait,
// as does the question drawn again once the terminal is back after a stop or a
// time in the background.
// Keys that come sooner were typed for something else (the next message, typed
// ahead while the agent works, at any pace), so an "a" or Enter cannot allow a
// command its typist never saw. Their characters go to the input; the keys that
// would act (send, cancel, quit) are dropped. A paste is typed text whenever it
// comes.
inline constexpr std::chrono::milliseconds kApprovalKeyDelay{500};
// The most queued events one waitEvent hands over at once.
inline constexpr std::size_t kEventBatch = 64;

// What waitEvent delivers: one event or more, in the order they were posted.
struct eventBatchMsg {
  std::vector<chatEvent> events;
};

// Blocks for one event, then takes what else is already waiting (up to
// kEventBatch in all). Gives nothing once the queue is closed.
tui::Cmd waitEvent(std::shared_ptr<eventQueue> events);

// The chat's approver: posts each question to the events queue and waits for the
// answer. A closed queue (the chat has ended) denies.
class uiApprover : public agent::Approver, public agent::CommandApprover, public agent::ActionApprover {
 public:
  explicit uiApprover(std::shared_ptr<eventQueue> events) : events_(std::move(events)) {}
  agent::ApprovalDecision ApproveWrite(const std::string& path, const std::string& oldContent,
                                       const std::string& newContent) override;
  agent::ApprovalDecision ApproveCommand(const std::string& command) override;
  agent::ApprovalDecision ApproveAction(const std::string& tool, const std::string& target) override;

 private:
  agent::ApprovalDecision ask(std::shared_ptr<approveRequest> req);
  std::shared_ptr<eventQueue> events_;
};

// What the chat needs from outside that the command layer provides.
struct chatSetup {
  std::shared_ptr<agent::Agent> agent;  // with Provider, Dir, Env and ExtraContext set
  std::shared_ptr<eventQueue> events;   // the agent's EventSink posts to it
  std::string version;
  std::string engineName;
  std::string projectDir;
  agent::PermissionMode permission;
  // Takes a rollback snapshot of the project before a request; null takes none.
  // Its note or short ID is shown; an error is not.
  std::function<Result<std::pair<std::string, std::string>>(const std::string& dir)> snapshot;  // (id, note)
  // The project's pinned model ("" for none).
  std::function<std::string()> pinnedModel;
  // The provider settings in force for the project now (/models, /model); null
  // counts as no provider configured.
  std::function<resolvedEngine()> engineSettings;
  // /model with an argument: the new provider, or the answer that says why not.
  struct switched {
    std::shared_ptr<engine::Provider> provider;
    std::string failure;
  };
  std::function<switched(const std::string& model)> switchModel;
  // The environment of the clipboard programs (no secrets).
  std::vector<std::string> clipboardEnv;
  // The clock that times approval questions; null is the steady clock.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

// The event sink that posts the agent's events to events, waiting while it is full.
agent::EventSink queueSink(std::shared_ptr<eventQueue> events);

// The worker threads, /sh commands and restores still running, shared with them.
struct liveWork {
  std::atomic<int> workers{0};
  std::atomic<int> shells{0};
  // Held while /rollback restores the project. Once the chat has ended no restore
  // starts, and the end waits for one under way, whatever signals come meanwhile:
  // half restored, a project is in neither state.
  std::mutex restoring;
  bool ended = false;  // guarded by restoring
};

// The answer of one /rollback, kept for the end of the chat in case the chat has
// not shown it. Guarded by liveWork::restoring.
struct rollbackOutcome {
  std::optional<rollbackAnswer> answer;  // none until the restore has answered
};

// The messages of the chat's own commands.

// Asks the model to give freed heap memory back once the prints of the update
// that sent it have gone out (and their texts are freed).
struct heapReleaseMsg {};
tui::Cmd releaseHeapLater();

// A finished /sh command, with the number the chat gave it when it started.
struct shellEndedMsg {
  int id = 0;
  shellDoneMsg done;
};

// A slash command's answer, worked out on the pool.
struct slashAnswerMsg {
  std::string result;
  bool restored = false;  // the answer of /rollback
};

class chatModel : public tui::Model {
 public:
  explicit chatModel(chatSetup setup);

  void Init(tui::Commands& out) override;
  void Update(const tui::Msg& msg, tui::Commands& out) override;
  std::string View() override;

  // The program has ended from outside (a signal, the end of input): the same as
  // the user quitting.
  void Quit() { quitting_ = true; }
  bool Quitting() const { return quitting_; }
  // Cancels the running request, if any.
  void CancelRun();
  // A worker or a /sh command is still running.
  bool WorkAlive() const { return live_->workers.load() > 0 || live_->shells.load() > 0; }
  // The /rollback whose answer the chat has not shown, if any.
  std::shared_ptr<rollbackOutcome> UnshownRollback() const { return rollback_; }
  // The lines printed after the chat ends: the session summary when tokens were
  // billed, else "".
  std::string SummaryText(std::chrono::steady_clock::time_point now) const;

  // Read by tests.
  bool Running() const { return t_.running; }
  // The spinner's ticks are scheduled: only while a request or a /sh command
  // runs, so that an idle chat does not redraw.
  bool Ticking() const { return ticking_; }
  const transcriptState& Transcript() const { return t_; }
  const std::optional<std::shared_ptr<approveRequest>>& Approval() const { return approval_; }
  bool ApproveMode() const { return approveMode_; }
  agent::PermissionMode Permission() const { return setup_.permission; }
  bool BusyWarning() const { return showBusyWarning_; }
  tui::TextArea& Input() { return ta_; }
  const std::vector<slashSuggestion>& Suggestions() const { return suggestions_; }
  std::size_t SuggestIndex() const { return suggestIndex_; }
  const std::string& EngineName() const { return setup_.engineName; }

  // Shared so that /sh commands and workers can report that they ended.
  std::shared_ptr<liveWork> Live() const { return live_; }

 private:
  friend std::span<const SlashEntry> slashCommands();

  void handleEvent(const chatEvent& ev, tui::Commands& out);
  void handleKey(const tui::Key& key, tui::Commands& out);
  void answerApproval(agent::ApprovalDecision d);
  void keepTyped(const tui::Key& key);
  void submit(tui::Commands& out);
  void handleSlash(const std::string& input, tui::Commands& out);
  void startTicking(tui::Commands& out);
  bool busy() const { return t_.running || restoring_ || !shells_.empty(); }
  // What refuses while a task runs also refuses while /rollback restores.
  bool taskRunning() const { return t_.running || restoring_; }
  void quit(tui::Commands& out);

  // The slash commands' handlers, one per row of slashCommands().
  void slashHelp(const SlashCommand& c, tui::Commands& out);
  void slashClear(const SlashCommand& c, tui::Commands& out);
  void slashTokens(const SlashCommand& c, tui::Commands& out);
  void slashStatus(const SlashCommand& c, tui::Commands& out);
  void slashCopy(const SlashCommand& c, tui::Commands& out);
  void slashMemory(const SlashCommand& c, tui::Commands& out);
  void slashWiki(const SlashCommand& c, tui::Commands& out);
  void slashRecall(const SlashCommand& c, tui::Commands& out);
  void slashRemember(const SlashCommand& c, tui::Commands& out);
  void slashHistory(const SlashCommand& c, tui::Commands& out);
  void slashRollback(const SlashCommand& c, tui::Commands& out);
  void slashRuns(const SlashCommand& c, tui::Commands& out);
  void slashAudit(const SlashCommand& c, tui::Commands& out);
  void slashApprove(const SlashCommand& c, tui::Commands& out);
  void slashPermissions(const SlashCommand& c, tui::Commands& out);
  void slashEngine(const SlashCommand& c, tui::Commands& out);
  void slashModel(const SlashCommand& c, tui::Commands& out);
  void slashModels(const SlashCommand& c, tui::Commands& out);
  void slashShell(const SlashCommand& c, tui::Commands& out);
  void slashExit(const SlashCommand& c, tui::Commands& out);
  void syncTaHeight();
  void refreshSlashSuggestions();
  void clearSlashSuggestions();
  void applySlashSuggestion();
  std::string statusText() const;
  resolvedEngine engineSettings() const;
  std::chrono::steady_clock::time_point now() const;

  tui::TextArea ta_;
  tui::Spinner sp_;
  bool ticking_ = false;
  int w_ = 0, h_ = 0;
  transcriptState t_;
  std::function<void()> cancelRun_;
  std::shared_ptr<uiApprover> approver_;
  bool showBusyWarning_ = false;
  std::optional<std::shared_ptr<approveRequest>> approval_;
  // Since when no key has arrived and the pending question has been on screen:
  // the later of the last key and the question's first frame since it came or
  // the terminal was taken back.
  std::chrono::steady_clock::time_point quietSince_;
  bool approvalDrawn_ = false;
  bool approveMode_ = false;
  // A /rollback is restoring the project: since when, the number as typed, and
  // where it leaves its answer.
  bool restoring_ = false;
  std::chrono::steady_clock::time_point restoreStart_;
  std::string restoreTyped_;
  std::shared_ptr<rollbackOutcome> rollback_;
  std::chrono::steady_clock::time_point sessionTime_;
  std::vector<slashSuggestion> suggestions_;
  std::size_t suggestIndex_ = 0;
  bool quitting_ = false;
  // The /sh commands started and not yet done, oldest first.
  struct runningShell {
    int id = 0;
    std::string command;
    std::chrono::steady_clock::time_point start;
  };
  std::vector<runningShell> shells_;
  int nextShellID_ = 0;
  std::shared_ptr<liveWork> live_ = std::make_shared<liveWork>();
  // The chat's one copy of its settings: as the command layer gave them, with
  // /model's engine and the permission mode /approve and /permissions set.
  chatSetup setup_;
};

// Runs the chat on the terminal until it ends, then restores the terminal, stops
// what still runs and prints the session summary. With a request or /sh command
// still running the process ends there rather than wait for it. A /rollback
// under way is finished first, whatever terminating signals come meanwhile, with
// one line saying so; then its answer is printed, or returned as the error when
// it restored nothing.
Status runChatProgram(chatModel& model);

}  // namespace kest::chat
