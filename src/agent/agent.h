// The coding agent. An Agent takes one request of the user at a time (Run), holds
// the conversation with the model through a Provider, executes the tool calls the
// model asks for, and does not let the model declare a coding task finished while
// file changes have not passed verification: the first two tries to finish with
// unverified changes are refused, the third runs a verification of the agent's
// own, with fix rounds while it fails.
//
// Everything that happens is reported as Events through the EventSink. The sink
// is called synchronously on the thread that runs Run (from the loop and from
// inside tools), one event at a time, and Run waits until it returns; it must not
// call back into the Agent. A sink that blocks holds up the run. The events of one
// turn come in this order: "retry" events of the agent's own attempts and,
// interleaved as they arrive, the stream's "text", "tool_start" and provider
// "retry" events; then "usage" and "turn"; then per executed tool call
// "tool_start" (with Detail), the call's own events ("tool_output" lines,
// "file_diff", or "verify", "info", "verify"), and "tool_done". A run ends with
// the "info" and "verify" events of its end-of-turn rules followed by "done", or
// with "error", or with no event at all when it was cancelled.
//
// The Agent has no lock: one Run at a time, and its public fields are changed,
// and Reset called, only while no run is active (see the settings below).
//
// Where the tools live (each a member of Agent, declared below):
//   tools_file.cpp      write_file, read_file, delete_file, list_files,
//                       search_code
//   tool_support.{h,cpp} input decoding, relativizePath, capped reads of
//                       regular files, replacing a file, the Go-source test
//   tools_shell.cpp     run_shell, setup_project (command environment: BuildEnv)
//   tools_verify.cpp    verify_app, writeVerifyLedger (ledger.{h,cpp})
//   permissions.{h,cpp} actionAllowed, wantsApproval, approveAction and the
//                       write and command gates
//   shellcmd.{h,cpp}    preparing a command line (&& split, cd, mkdir)
//   audit.{h,cpp}       the audit log (audit() is called by the loop after every
//                       executed tool call)
// A tool reports through emit(), marks unverified changes with dirty, reads
// Env, Dir, Permission and Approver, and keeps shellCwd and the AllowAlways sets.
// It returns a ToolResult and never throws on purpose (a stray exception is
// turned into a failed result by the dispatcher). New tools are wired into
// execTool in dispatch.cpp. Tests reach the private state through
// AgentTestPeer (agent_test_peer.h) and drive the loop with the scripted
// provider of test_support.h.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/approval.h"
#include "agent/env.h"
#include "agent/permission_mode.h"
#include "base/context.h"
#include "base/error.h"
#include "engine/types.h"
#include "verify/verify.h"

namespace kest::agent {

// Event kinds.
inline constexpr std::string_view kEventText = "text";               // Text: the new piece of prose
inline constexpr std::string_view kEventToolStart = "tool_start";    // Tool, ToolID (+ Detail before execution)
inline constexpr std::string_view kEventToolOutput = "tool_output";  // Tool, Text: one output line
inline constexpr std::string_view kEventFileDiff = "file_diff";      // Path, OldContent, NewContent
inline constexpr std::string_view kEventToolDone = "tool_done";      // Tool, ToolID, OK, Detail
inline constexpr std::string_view kEventRetry = "retry";             // Attempt: the attempt about to start
inline constexpr std::string_view kEventUsage = "usage";             // Usage: the cumulative counts
inline constexpr std::string_view kEventTurn = "turn";               // Detail: the stop reason
inline constexpr std::string_view kEventVerify = "verify";           // OK, Detail (start texts end in "...")
inline constexpr std::string_view kEventInfo = "info";               // Text
inline constexpr std::string_view kEventDone = "done";               // OK, Text, Detail
inline constexpr std::string_view kEventError = "error";             // Err

// Detail of the "verify" events that announce a verification.
inline constexpr std::string_view kVerifyAppStarting = "running verification: build, vet, tests, runtime checks...";
inline constexpr std::string_view kHarnessVerifyStarting = "running harness verification (build, vet, tests, smoke)...";

// One report of the agent. Fields a kind does not use stay empty, false or zero.
struct Event {
  std::string Kind;
  std::string Text;
  std::string Tool;
  std::string ToolID;
  std::string Detail;
  std::string Path;
  std::string OldContent;
  std::string NewContent;
  bool OK = false;
  int Attempt = 0;
  engine::Usage Usage;
  std::optional<Error> Err;
};

using EventSink = std::function<void(const Event&)>;

// The end of one Run.
struct Outcome {
  bool OK = false;        // the request was completed, with every file change verified
  std::string FinalText;  // the model's last text answer, or a fixed text
  std::string Detail;     // why it did not succeed: a failure text, an error's text or "cancelled"
  bool operator==(const Outcome&) const = default;
};

// What a tool call answers: the text for the model and whether the call succeeded.
struct ToolResult {
  std::string Text;
  bool OK = false;
};

class AgentTestPeer;

class Agent {
 public:
  // ---- Settings. ----
  // Set them before Run. A run reads them throughout, from its loop and from
  // inside the tools, without a lock, so none of them may change (and Reset may
  // not be called) while a Run is active; between runs they may. The objects
  // the pointers and functions refer to are used on Run's thread for the whole
  // run and must remain live until Run returns. Run writes only the limits, where
  // one of zero or less is replaced by its default.

  // The model service; required.
  std::shared_ptr<engine::Provider> Provider;
  // The project root, an absolute directory; every tool works inside it. When it
  // is blank the audit log and ledgers are not written.
  std::string Dir;
  // The probed machine environment.
  EnvInfo Env;
  // Answers approval questions; may be null. Asked for commands and actions too
  // when it also implements CommandApprover or ActionApprover.
  std::shared_ptr<agent::Approver> Approver;
  // Receives every event; null drops them.
  agent::EventSink EventSink;
  // Project context placed at the end of the system prompt; may be empty.
  std::string ExtraContext;
  // Defaults (written back at the start of every Run): 16384 output tokens per
  // request, 100 turns per run, 6 fix rounds, 600 s per run_shell command.
  int MaxTokens = 0;
  int MaxTurns = 0;
  int MaxFixRounds = 0;
  std::chrono::nanoseconds ShellTimeout{0};
  // The run may not end with a text answer before it has executed any tool call
  // (one nudge); the headless run sets it.
  bool RequireWork = false;
  // Empty means full-auto.
  PermissionMode Permission;

  // Runs one request on the caller's thread until it is done, fails, reaches a
  // limit or ctx is cancelled (then Detail is "cancelled" and no "done" or
  // "error" is emitted). Never throws. REQUIRES: no other Run is active on this
  // Agent, and the settings stay as they are until it returns.
  Outcome Run(const Context& ctx, const std::string& request);

  // The sum of the token counts of every completed model answer so far.
  engine::Usage Usage() const { return usage; }
  // The conversation, oldest first; callers only read it, and only while no run
  // is active (a run appends to it).
  const std::vector<engine::Message>& History() const { return history; }
  // Forgets the conversation and the unverified and verified state and the shell
  // directory; keeps the usage, the AllowAlways sets, the last stop reason and
  // every public field.
  void Reset();

  // The system prompt as it stands now: rules, machine environment, project root
  // and tree, project context.
  std::string systemPrompt() const;

  // Executes one tool call: a repaired (malformed) input is answered with a
  // request to resend, an unknown name with "unknown tool %q"; otherwise the
  // named tool runs. Never throws.
  ToolResult execTool(const Context& ctx, const std::string& name, const std::string& input);

  // Passes ev to the sink, when one is set.
  void emit(const Event& ev) const;

 private:
  friend class AgentTestPeer;

  struct runState;
  Outcome run(const Context& ctx, const std::string& request);
  Outcome turnLimit(const runState& st);
  std::optional<Outcome> endOfTurn(const Context& ctx, runState& st);
  std::optional<Outcome> verifyOwnChanges(const Context& ctx, runState& st);
  void applyDefaults();
  Result<engine::Message> streamTurn(const Context& ctx);
  std::vector<engine::Block> execCalls(const Context& ctx, const std::vector<engine::Block>& calls);
  verify::Result harnessVerify() const;
  Outcome finish(bool ok, const std::string& text, const std::string& detail);
  void closeOpenCalls(std::string_view why);

  // ---- Tools (bodies in the files named at the top). ----
  ToolResult toolWriteFile(const std::string& input);
  ToolResult toolReadFile(const std::string& input);
  ToolResult toolDeleteFile(const std::string& input);
  ToolResult toolListFiles(const std::string& input);
  ToolResult toolSearchCode(const std::string& input);
  ToolResult toolRunShell(const Context& ctx, const std::string& input);
  ToolResult toolSetupProject(const Context& ctx, const std::string& input);
  ToolResult toolVerifyApp(const std::string& input);
  // Appends one line to the project's audit log, with the input summary that was
  // shown for the call; never fails a call.
  void audit(const std::string& tool, const std::string& inputSummary, bool ok, const std::string& resultSummary);
  // Writes a verification ledger; its project-relative path, or "" when none was written.
  std::string writeVerifyLedger(bool passed, const std::vector<verify::Step>& steps,
                                const std::vector<verify::Check>& checks);
  // Permission gates.
  PermissionMode permissionMode() const;
  bool actionAllowed() const;
  bool wantsApproval(std::string_view kind) const;
  // Empty to go ahead; otherwise the refusal text for the model.
  std::optional<std::string> approveAction(const std::string& tool, const std::string& target, std::string_view kind,
                                           const std::string& key);
  // The same gate for a file write (keyed by the relative path) and a shell
  // command (keyed by the exact text the model sent).
  std::optional<std::string> approveWrite(const std::string& relPath, const std::string& oldContent,
                                          const std::string& newContent);
  std::optional<std::string> approveCommand(const std::string& command);

  // ---- State that outlives a run: written by the run and its tools only. ----
  std::vector<engine::Message> history;
  engine::Usage usage;
  // A file was written or deleted, or the project set up, since the last passing
  // verification.
  bool dirty = false;
  // A verify_app call has passed at least once.
  bool verifiedOnce = false;
  // run_shell's persistent working directory, relative to Dir with "/"
  // separators; empty for the root.
  std::string shellCwd;
  // The stop reason of the latest completed model answer.
  std::string lastStop;
  // What the user allowed always: relative file paths, exact command texts,
  // action keys.
  std::set<std::string> autoApprovedFiles;
  std::set<std::string> autoApprovedCmds;
  std::set<std::string> autoApprovedActs;

  // The pause before the agent's own second and third attempt at a model request.
  std::chrono::nanoseconds retryPause = std::chrono::seconds(4);
};

}  // namespace kest::agent
