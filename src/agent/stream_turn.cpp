#include <exception>
#include <functional>

#include "agent/agent.h"
#include "agent/tool_defs.h"
#include "engine/answer.h"

namespace kest::agent {

namespace {

// The agent's own attempts at one model request, on top of the provider's
// retries inside each stream.
constexpr int kTurnAttempts = 3;

// How one stream ended: with its "done" event, with its "error", or with neither.
struct streamEnd {
  std::optional<engine::Event> done;
  std::optional<Error> err;
};

// The agent's event for a stream event it passes on, if any.
std::optional<Event> forwarded(engine::Event& ev) {
  Event out;
  if (ev.Type == engine::kEventText) {
    out.Kind = kEventText;
    out.Text = std::move(ev.Text);
  } else if (ev.Type == engine::kEventToolStart) {
    out.Kind = kEventToolStart;
    out.Tool = std::move(ev.ToolName);
    out.ToolID = std::move(ev.ToolID);
  } else if (ev.Type == engine::kEventRetry) {
    out.Kind = kEventRetry;
    out.Attempt = ev.Attempt;
  } else {
    return std::nullopt;
  }
  return out;
}

// Receives until the queue is closed, also after a cancel or a failing sink:
// the producer waits on a full queue and must be let through. A sink's
// exception is raised once the queue is drained.
streamEnd drain(const engine::EventQueue& queue, const std::function<void(const Event&)>& emit) {
  streamEnd end;
  std::exception_ptr sinkFailure;
  while (std::optional<engine::Event> ev = queue->Receive()) {
    if (ev->Type == engine::kEventError) {
      end.err = ev->Err.value_or(Error("engine stream error"));
    } else if (ev->Type == engine::kEventDone) {
      end.done = std::move(*ev);
    } else if (std::optional<Event> out = forwarded(*ev); out && !sinkFailure) {
      try {
        emit(*out);
      } catch (...) {
        sinkFailure = std::current_exception();
      }
    }
  }
  if (sinkFailure) std::rethrow_exception(sinkFailure);
  return end;
}

}  // namespace

Result<engine::Message> Agent::streamTurn(const Context& ctx) {
  if (!Provider) return Fail("no AI provider is configured");
  std::optional<Error> lastErr;
  for (int attempt = 1; attempt <= kTurnAttempts; ++attempt) {
    if (attempt > 1) {
      Event retry;
      retry.Kind = kEventRetry;
      retry.Attempt = attempt;
      emit(retry);
      if (auto cause = ctx.SleepFor(retryPause)) return Fail(*cause);
    }
    if (auto cause = ctx.Err()) return Fail(*cause);

    // The prompt is rebuilt for every attempt, so it shows the files as they are.
    engine::Request req;
    req.System = systemPrompt();
    req.Messages = history;
    req.Tools = toolDefs();
    req.MaxTokens = MaxTokens;
    engine::EventQueue queue = Provider->Stream(ctx, std::move(req));
    if (!queue) {
      lastErr = Error("engine stream ended without a result");
      continue;
    }
    streamEnd end = drain(queue, [this](const Event& ev) { emit(ev); });

    if (end.done && !end.err) {
      usage.Add(end.done->Usage);
      Event u;
      u.Kind = kEventUsage;
      u.Usage = usage;
      emit(u);
      lastStop = end.done->StopReason;
      Event turn;
      turn.Kind = kEventTurn;
      turn.Detail = lastStop;
      emit(turn);
      if (!end.done->Message) return engine::Message{"assistant", {}};
      // The answer stays in the history as long as the conversation: it keeps its
      // text, not the room its buffers grew into while it streamed.
      for (engine::Block& b : end.done->Message->Blocks) {
        b.Text.shrink_to_fit();
        b.Input.shrink_to_fit();
      }
      return std::move(*end.done->Message);
    }
    lastErr = end.err ? *end.err : Error("engine stream ended without a result");
    // The same request would bring the same answer back: fail now, in its own words.
    if (engine::IsAnswerTooLong(*lastErr)) return Fail(*lastErr);
  }
  return Fail(lastErr->Rewrite("the AI engine is unreachable after " + std::to_string(kTurnAttempts) +
                               " attempts: " + lastErr->message()));
}

}  // namespace kest::agent
