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
// already waiting as one batch, which the model handles event by event.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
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
// How long an approval question is on screen before keys answer it. Keys that
// come sooner were typed for something else (the next message, typed ahead while
// the agent works) and are dropped, so an "a" or Enter cannot allow a command
// its typist never saw.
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

// The worker threads and /sh commands still running, shared with them.
struct liveWork {
  std::atomic<int> workers{0};
  std::atomic<int> shells{0};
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
  agent::PermissionMode Permission() const { return permission_; }
  bool BusyWarning() const { return showBusyWarning_; }
  tui::TextArea& Input() { return ta_; }
  const std::vector<slashSuggestion>& Suggestions() const { return suggestions_; }
  std::size_t SuggestIndex() const { return suggestIndex_; }
  const std::string& EngineName() const { return engineName_; }

  // Shared so that /sh commands and workers can report that they ended.
  std::shared_ptr<liveWork> Live() const { return live_; }

 private:
  void handleEvent(const chatEvent& ev, tui::Commands& out);
  void handleKey(const tui::Key& key, tui::Commands& out);
  void answerApproval(agent::ApprovalDecision d);
  void submit(tui::Commands& out);
  void handleSlash(const std::string& input, tui::Commands& out);
  void startShell(const std::string& line, tui::Commands& out);
  void startTicking(tui::Commands& out);
  bool busy() const { return t_.running || !shells_.empty(); }
  void quit(tui::Commands& out);
  void resetConversation(tui::Commands& out);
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
  std::shared_ptr<agent::Agent> ag_;
  std::shared_ptr<eventQueue> events_;
  std::function<void()> cancelRun_;
  std::shared_ptr<uiApprover> approver_;
  bool showBusyWarning_ = false;
  std::optional<std::shared_ptr<approveRequest>> approval_;
  // When the pending question was put on screen.
  std::chrono::steady_clock::time_point approvalShown_;
  bool approveMode_ = false;
  agent::PermissionMode permission_;
  std::string engineName_;
  std::string projectDir_;
  std::string version_;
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
  chatSetup setup_;
};

// Runs the chat on the terminal until it ends, then restores the terminal, stops
// what still runs and prints the session summary. With a request or /sh command
// still running the process ends there (status 0) rather than wait for it.
Status runChatProgram(chatModel& model);

}  // namespace kest::chat
