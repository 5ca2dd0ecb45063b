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
  ~EventSink() { release_(); }
  EventSink(const EventSink&) = delete;
  EventSink& operator=(const EventSink&) = delete;
  // Blocks while the queue is full; the caller's context is not consulted.
  void Send(Event ev) { q_->Send(std::move(ev), sendCtx_); }
  void Text(std::string piece);
  void ToolStart(std::string id, std::string name);
  void ToolDelta(std::string id, std::string fragment);
  void Done(Message msg, Usage usage, std::string stopReason);

  bool emitted = false;       // a content event that counts for the provider was sent
  bool deltaCounts = false;   // "tool_delta" counts (Anthropic) or not (compatible)

 private:
  EventQueue q_;
  Context sendCtx_ = Context::Background();
  std::function<void()> release_;
};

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
