#include "engine/attempt.h"

#include <system_error>
#include <thread>

#include "engine/mask.h"
#include "engine/sse.h"

namespace kest::engine {

void EventSink::Text(std::string piece) {
  Event ev;
  ev.Type = kEventText;
  ev.Text = std::move(piece);
  emitted = true;
  hold(std::move(ev));
}

void EventSink::ToolStart(std::string id, std::string name) {
  Event ev;
  ev.Type = kEventToolStart;
  ev.ToolID = std::move(id);
  ev.ToolName = std::move(name);
  emitted = true;
  hold(std::move(ev));
}

void EventSink::ToolDelta(std::string id, std::string fragment) {
  Event ev;
  ev.Type = kEventToolDelta;
  ev.ToolID = std::move(id);
  ev.Delta = std::move(fragment);
  if (deltaCounts) emitted = true;
  hold(std::move(ev));
}

void EventSink::Done(Message msg, Usage usage, std::string stopReason) {
  Event ev;
  ev.Type = kEventDone;
  ev.Message = std::move(msg);
  ev.Usage = usage;
  ev.StopReason = std::move(stopReason);
  Send(std::move(ev));
}

namespace {

// The one code of an answer past its bound, so callers can tell it from the
// failures that another attempt may mend.
class AnswerCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "answer"; }
  std::string message(int) const override { return "answer too long"; }
};

std::error_code answerTooLong() {
  static const AnswerCategory category;
  return {1, category};
}

}  // namespace

bool IsAnswerTooLong(const Error& e) { return e.code() == answerTooLong(); }

std::optional<Error> AnswerBudget::Take(std::size_t n) {
  if (n > limit_ - used_) {
    std::string limit = limit_ % (1 << 20) == 0 ? std::to_string(limit_ >> 20) + " MiB"
                                                 : std::to_string(limit_) + " bytes";
    return Error("answer longer than " + limit + " of text and tool arguments", answerTooLong());
  }
  used_ += n;
  return std::nullopt;
}

namespace {

// One stream's producer; owns everything it uses.
void runAttempts(Context ctx, Result<std::string> encoded, AttemptPlan plan, EventQueue q) {
  EventSink sink(q);
  auto finish = [&](const Error& e) {
    Event ev;
    ev.Type = kEventError;
    // Servers echo keys in their error texts; none leaves the engine.
    ev.Err = e.Rewrite(MaskKey(e.message(), plan.apiKey));
    sink.Send(std::move(ev));
  };
  if (!encoded) {
    finish(encoded.error());  // already "encoding request: …"
    return;
  }
  plan.request.Body = std::move(*encoded);
  const int attempts = static_cast<int>(plan.delays.size()) + 1;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    const bool last = attempt == attempts;
    if (attempt > 1) {
      Event ev;
      ev.Type = kEventRetry;
      ev.Attempt = attempt;
      sink.Send(std::move(ev));
      if (auto cause = ctx.SleepFor(plan.delays[attempt - 2])) {
        finish(*cause);
        return;
      }
    }
    auto resp = plan.client->Do(ctx, plan.request);
    if (!resp) {
      Error err = resp.error();
      if (IsHttp(err, HttpErrc::BadRequest) && plan.wrapBuildError) err = err.Wrap("building request");
      if (retryable(err, 0) && !last) continue;
      finish(err);
      return;
    }
    HttpResponse& r = **resp;
    if (r.Status() != 200) {
      std::string text = MaskKey(readErrorBody(r), plan.apiKey);
      int status = r.Status();
      r.Close();
      if (retryable(std::nullopt, status) && !last) continue;
      finish(Error("engine error (HTTP " + std::to_string(status) + "): " + text));
      return;
    }
    sink.emitted = false;
    sink.deltaCounts = plan.deltaCounts;
    // Held-back events go out before every read, which may wait for the network.
    auto failure = plan.parse(
        [&](char* buf, std::size_t n) {
          sink.Flush();
          return r.Read(buf, n);
        },
        sink);
    r.Close();
    if (!failure) return;
    if (sink.emitted || last || IsAnswerTooLong(*failure)) {
      finish(*failure);
      return;
    }
  }
}

}  // namespace

EventQueue StartAttempts(const Context& ctx, Result<std::string> encoded, AttemptPlan plan) {
  auto q = std::make_shared<Chan<Event>>(kEventQueueCapacity);
  auto fail = [q](const std::exception& e) {
    Event ev;
    ev.Type = kEventError;
    ev.Err = Error(std::string("engine: ") + e.what());
    q->Send(std::move(ev));
  };
  try {
    std::thread([ctx, encoded = std::move(encoded), plan = std::move(plan), q, fail]() mutable {
      try {
        runAttempts(std::move(ctx), std::move(encoded), std::move(plan), q);
      } catch (const std::exception& e) {
        fail(e);
      }
      q->Close();
    }).detach();
  } catch (const std::system_error& e) {
    // The events go to the caller through q, which would fill up before it reads
    // them: without a thread (a limit on the user's processes) the request fails.
    fail(e);
    q->Close();
  }
  return q;
}

}  // namespace kest::engine
