// The attempt loop both providers run in their producer task: encode once, send,
// retry by the shared rules, parse the stream with the provider's parser, and end
// with exactly one "error" or "done" event and a closed queue.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "engine/http.h"
#include "engine/sse.h"
#include "engine/types.h"

namespace kest::engine {

// The events one attempt sends; remembers whether a content event that makes a
// later failure final went out.
class EventSink {
 public:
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
    q_->Send(std::move(ev), sendCtx_);
  }
  // Content events are held back briefly and handed over together: a fast stream
  // then wakes a sleeping consumer once per batch instead of once per event. The
  // parser flushes before every read that may wait, so nothing is held back while
  // the producer waits for the network.
  void Text(std::string piece);
  void ToolStart(std::string id, std::string name);
  void ToolDelta(std::string id, std::string fragment);
  void Done(Message msg, Usage usage, std::string stopReason);
  // Hands over the held-back events.
  void Flush() {
    if (pending_.empty()) return;
    q_->SendAll(pending_.begin(), pending_.end(), sendCtx_);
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
  std::vector<Event> pending_;
  Context sendCtx_ = Context::Background();
  std::function<void()> release_;
};

// Feeds resp's server-sent events to parser.Handle(data) and ends with
// parser.Finish(readStatus). Held-back events go out before every read, which may
// wait for the network.
template <typename Parser>
std::optional<Error> ParseEvents(HttpResponse& resp, EventSink& sink, Parser& parser) {
  Status read = readSSE(
      [&](char* buf, std::size_t n) {
        sink.Flush();
        return resp.Read(buf, n);
      },
      [&](std::string_view, std::string_view data) { return parser.Handle(data); });
  return parser.Finish(read);
}

// What a parser reports for one attempt: empty on success ("done" was sent).
using StreamParser = std::function<std::optional<Error>(HttpResponse& resp, EventSink& sink)>;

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
