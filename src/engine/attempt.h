// The attempt loop both providers run in their producer task: encode once, send,
// retry by the shared rules, parse the stream with the provider's parser, and end
// with exactly one "error" or "done" event and a closed queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "engine/answer.h"
#include "engine/http.h"
#include "engine/sse.h"
#include "engine/types.h"

namespace kest::engine {

// The events one attempt sends; remembers whether a content event that makes a
// later failure final went out.
class EventSink {
 public:
  // Hands the events to out, in order, instead of to a queue (ReadAnswer).
  explicit EventSink(std::function<void(Event&&)> out) : out_(std::move(out)) { release_ = [] {}; }
  // Sends wait on a context of their own that never ends while the sink lives:
  // the consumer's receives register on the shared background context, and
  // registering there too on every send would make the two threads contend.
  explicit EventSink(EventQueue q) : q_(std::move(q)) {
    auto [ctx, release] = Context::WithCancel(Context::Background());
    sendCtx_ = std::move(ctx);
    release_ = std::move(release);
  }
  ~EventSink() {
    try {
      Flush();
    } catch (...) {
    }
    release_();
  }
  EventSink(const EventSink&) = delete;
  EventSink& operator=(const EventSink&) = delete;
  // Queues ev after the content events held back; blocks while the queue is full.
  // The caller's context is not consulted.
  void Send(Event&& ev) {
    Flush();
    if (out_) {
      out_(std::move(ev));
      return;
    }
    q_->Send(std::move(ev), sendCtx_);
  }
  // Content events are held back briefly and handed over together: a fast stream
  // then wakes a sleeping consumer once per batch instead of once per event. The
  // attempt loop flushes before every read that may wait, so nothing is held back
  // while the producer waits for the network.
  void Text(std::string piece);
  void ToolStart(std::string id, std::string name);
  void ToolDelta(std::string id, std::string fragment);
  void Done(Message msg, Usage usage, std::string stopReason);
  // Hands over the held-back events.
  void Flush() {
    if (pending_.empty()) return;
    if (out_) {
      for (auto& ev : pending_) out_(std::move(ev));
    } else {
      q_->SendAll(pending_.begin(), pending_.end(), sendCtx_);
    }
    pending_.clear();
  }

  bool emitted = false;       // a content event that counts for the provider was sent
  bool deltaCounts = false;   // "tool_delta" counts (Anthropic) or not (compatible)

 private:
  // Most content events one batch holds.
  static constexpr std::size_t kBatch = 16;
  void hold(Event&& ev) {
    pending_.push_back(std::move(ev));
    if (pending_.size() >= kBatch) Flush();
  }

  EventQueue q_;
  std::function<void(Event&&)> out_;  // set: events go here, q_ is unused
  std::vector<Event> pending_;
  Context sendCtx_ = Context::Background();
  std::function<void()> release_;
};

// The failure of a 200 answer that held not one event the decoder reads: what
// an endpoint that is no model service (a web page, a plain JSON reply) gives.
inline constexpr std::string_view kEmptyAnswer = "empty answer from the server";

// A token count as the service reported it; a negative one reads as 0.
inline int64_t tokenCount(int64_t n) { return n < 0 ? 0 : n; }

// The text plus tool-argument bytes of one answer, against its limit.
class AnswerBudget {
 public:
  explicit AnswerBudget(std::size_t limit) : limit_(limit) {}
  // Counts n more bytes; an error, and nothing counted, when they would take the
  // answer past the limit.
  std::optional<Error> Take(std::size_t n);

 private:
  std::size_t used_ = 0;
  std::size_t limit_;
};

// Feeds the server-sent events in read to parser.Handle(data) and ends with
// parser.Finish(readStatus).
template <typename Parser>
std::optional<Error> ParseEvents(const ByteReader& read, Parser& parser) {
  Status status = readSSE(read, [&](std::string_view, std::string_view data) { return parser.Handle(data); });
  return parser.Finish(status);
}

// What a decoder reports for one attempt: empty on success ("done" was sent).
using StreamParser = std::function<std::optional<Error>(const ByteReader& read, EventSink& sink)>;

struct AttemptPlan {
  std::shared_ptr<HttpClient> client;
  HttpRequest request;  // method, URL, headers and the encoded body
  std::vector<std::chrono::milliseconds> delays;  // before attempts 2, 3, …
  bool wrapBuildError = false;  // "building request: %w" (Anthropic)
  bool deltaCounts = false;     // see EventSink
  std::string apiKey;           // masked out of texts taken from the server
  StreamParser parse;
};

// Starts the producer task and returns its queue at once. encoded is the body or
// the encoding error.
EventQueue StartAttempts(const Context& ctx, Result<std::string> encoded, AttemptPlan plan);

}  // namespace kest::engine
