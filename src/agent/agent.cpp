#include "agent/agent.h"

#include <exception>

#include "agent/history.h"
#include "agent/unfinished.h"

namespace kest::agent {

namespace {

constexpr int kDefaultMaxTokens = 16384;
constexpr int kDefaultMaxTurns = 100;
constexpr int kDefaultMaxFixRounds = 6;
constexpr auto kDefaultShellTimeout = std::chrono::seconds(600);
// Attempts to finish with unverified changes that are refused before the agent
// verifies by itself.
constexpr int kRefusalsBeforeHarness = 2;

constexpr std::string_view kCancelled = "cancelled";

constexpr std::string_view kContinueText =
    "Your response was cut off by the output limit. Continue exactly where you left off.";
constexpr std::string_view kNudgeInfo = "model stopped without doing any work — nudging it to proceed";
constexpr std::string_view kNudgeText =
    "You stopped without calling any tools. If this request requires creating or changing files or running "
    "commands, do that work NOW via tool calls (for a new project, start with setup_project). Only reply without "
    "tools if the request is a pure question — in that case give the complete final answer.";
constexpr std::string_view kRefusalInfo = "completion refused: unverified changes — requesting verification";
constexpr std::string_view kRefusalText =
    "You have file changes that have not passed verification. Do not summarize or claim completion. Run "
    "verify_app now with runtime checks that exercise the real artifact, and fix anything that fails.";
constexpr std::string_view kFixRoundText =
    "Verification of your changes FAILED. Real output below. Fix the code, then run verify_app until it passes.\n\n";
constexpr std::string_view kVerifiedTurnLimitText =
    "Task complete — verification passed (turn limit reached before a final summary).";
constexpr std::string_view kVerifiedText = "Task complete — verification passed.";

Event kindEvent(std::string_view kind) {
  Event ev;
  ev.Kind = kind;
  return ev;
}

Event infoEvent(std::string text) {
  Event ev = kindEvent(kEventInfo);
  ev.Text = std::move(text);
  return ev;
}

Event verifyEvent(bool ok, std::string detail) {
  Event ev = kindEvent(kEventVerify);
  ev.OK = ok;
  ev.Detail = std::move(detail);
  return ev;
}

Outcome cancelled() { return Outcome{false, "", std::string(kCancelled)}; }

}  // namespace

void Agent::emit(const Event& ev) const {
  if (EventSink) EventSink(ev);
}

void Agent::Reset() {
  history.clear();
  dirty = false;
  verifiedOnce = false;
  shellCwd.clear();
}

void Agent::applyDefaults() {
  if (MaxTokens <= 0) MaxTokens = kDefaultMaxTokens;
  if (MaxTurns <= 0) MaxTurns = kDefaultMaxTurns;
  if (MaxFixRounds <= 0) MaxFixRounds = kDefaultMaxFixRounds;
  if (ShellTimeout <= std::chrono::nanoseconds(0)) ShellTimeout = kDefaultShellTimeout;
}

Outcome Agent::finish(bool ok, const std::string& text, const std::string& detail) {
  Event ev = kindEvent(kEventDone);
  ev.OK = ok;
  ev.Text = text;
  ev.Detail = detail;
  emit(ev);
  return Outcome{ok, text, detail};
}

// After an exception in the middle of a turn the history may end with calls that
// have no results, which no service accepts; answer them so the next request is
// valid.
void Agent::closeOpenCalls(std::string_view why) {
  if (history.empty() || history.back().Role != "assistant") return;
  std::vector<engine::Block> calls = history.back().ToolCalls();
  if (calls.empty()) return;
  engine::Message results{"user", {}};
  for (const engine::Block& call : calls) {
    results.Blocks.push_back(engine::ToolResultBlock(call.ID, std::string(why), true));
  }
  history.push_back(std::move(results));
}

Outcome Agent::Run(const Context& ctx, const std::string& request) {
  try {
    return run(ctx, request);
  } catch (const std::exception& e) {
    std::string detail = std::string("internal error: ") + e.what();
    try {
      closeOpenCalls(detail);
    } catch (...) {
    }
    return Outcome{false, "", detail};
  } catch (...) {
    return Outcome{false, "", "internal error"};
  }
}

// The counters and flags of one run.
struct Agent::runState {
  int turns = 0;
  int refusals = 0;
  int fixRounds = 0;
  bool worked = false;  // a tool call was executed in this run
  bool nudged = false;
  std::string finalText;
};

Outcome Agent::run(const Context& ctx, const std::string& request) {
  applyDefaults();
  history.push_back(engine::UserText(request));
  runState st;
  for (;;) {
    if (st.turns >= MaxTurns) return turnLimit(st);

    Result<engine::Message> answer = streamTurn(ctx);
    if (!answer) {
      if (ctx.Done()) return cancelled();
      Event ev = kindEvent(kEventError);
      ev.Err = answer.error();
      emit(ev);
      return Outcome{false, "", answer.error().message()};
    }
    sanitizeToolInputs(*answer);
    history.push_back(std::move(*answer));
    ++st.turns;

    std::vector<engine::Block> calls = history.back().ToolCalls();
    if (!calls.empty()) {
      std::vector<engine::Block> results = execCalls(ctx, calls);
      history.push_back(engine::Message{"user", std::move(results)});
      if (ctx.Done()) return cancelled();
      compressHistory(history);
      st.worked = true;
      continue;
    }

    // Nothing more is started for a cancelled run: no injected text, no
    // verification.
    if (ctx.Done()) return cancelled();
    st.finalText = history.back().Text();
    if (std::optional<Outcome> end = endOfTurn(ctx, st)) return *end;
  }
}

Outcome Agent::turnLimit(const runState& st) {
  if (!dirty && verifiedOnce) {
    return finish(true, st.finalText.empty() ? std::string(kVerifiedTurnLimitText) : st.finalText, "");
  }
  return finish(false, st.finalText,
                "stopped after " + std::to_string(MaxTurns) +
                    " model turns without completing — the task may be too large for one request");
}

// The rules for an answer without tool calls, first match wins. Empty means the
// run goes on with the text that was appended.
std::optional<Outcome> Agent::endOfTurn(const Context& ctx, runState& st) {
  if (lastStop == "max_tokens") {
    history.push_back(engine::UserText(std::string(kContinueText)));
    return std::nullopt;
  }
  if (!st.worked && !st.nudged && (RequireWork || looksUnfinished(st.finalText))) {
    emit(infoEvent(std::string(kNudgeInfo)));
    history.push_back(engine::UserText(std::string(kNudgeText)));
    st.nudged = true;
    return std::nullopt;
  }
  if (!dirty) return finish(true, st.finalText, "");
  if (st.refusals < kRefusalsBeforeHarness) {
    emit(infoEvent(std::string(kRefusalInfo)));
    history.push_back(engine::UserText(std::string(kRefusalText)));
    ++st.refusals;
    return std::nullopt;
  }
  return verifyOwnChanges(ctx, st);
}

// The agent's own verification, for the third and every later try to finish
// with unverified changes. A verification is never interrupted: it runs to its
// end and its verdict counts (a pass clears the unverified state) even when the
// user cancelled meanwhile; a cancelled run then ends without "done" and
// without starting a fix round.
std::optional<Outcome> Agent::verifyOwnChanges(const Context& ctx, runState& st) {
  emit(verifyEvent(true, std::string(kHarnessVerifyStarting)));
  verify::Result result = harnessVerify();
  std::string summary = verify::Summary(result);
  emit(verifyEvent(result.Passed, summary));
  if (result.Passed) dirty = false;
  if (ctx.Done()) return cancelled();
  if (result.Passed) return finish(true, st.finalText.empty() ? std::string(kVerifiedText) : st.finalText, "");
  if (st.fixRounds >= MaxFixRounds) {
    return finish(
        false, st.finalText,
        "Verification still failing after " + std::to_string(MaxFixRounds) + " fix rounds. Last results:\n" + summary);
  }
  ++st.fixRounds;
  emit(infoEvent("verification failed — starting fix round " + std::to_string(st.fixRounds) + "/" +
                 std::to_string(MaxFixRounds)));
  history.push_back(engine::UserText(std::string(kFixRoundText) + summary));
  return std::nullopt;
}

}  // namespace kest::agent
