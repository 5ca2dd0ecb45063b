// A fake model service for tests: an HTTP (or HTTPS) server on 127.0.0.1 that
// answers each POST with the next queued response, in either provider's real wire
// format, and records every request.
//
//   auto server = fakeprovider::FakeProvider::Start().value();
//   server->Enqueue(fakeprovider::Stream(fakeprovider::Dialect::Anthropic,
//                                        fakeprovider::Turn().AddText("Hel").AddText("lo")));
//   server->Enqueue(fakeprovider::StatusResponse(503, R"({"error":{"message":"busy"}})"));
//   ... point a provider at server->URL() ...
//   server->Requests()[0].Body
//
// A POST with an empty queue gets 500 "fake provider: no response queued". GET of
// a path ending in "/models" answers with the model list. Every delay is bounded
// (kMaxDelay) and Stop ends open streams, so no test waits forever.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace kest::fakeprovider {

using std::chrono::milliseconds;

// The longest any delay or silent accept lasts.
inline constexpr milliseconds kMaxDelay{30000};

enum class Dialect { Anthropic, Compat };

// One piece of a neutral answer: prose, or a tool call whose argument JSON comes in
// fragments.
struct Piece {
  bool IsTool = false;
  std::string Text;                // prose (IsTool false)
  std::string ToolID, ToolName;    // tool call
  std::vector<std::string> Args;   // argument fragments, in order
};

// A neutral answer, rendered into a dialect by Stream.
struct Turn {
  std::vector<Piece> Pieces;
  int64_t InputTokens = 0, OutputTokens = 0, CacheReadTokens = 0, CacheWriteTokens = 0;
  // In Anthropic words ("end_turn", "tool_use", "max_tokens", …); the compatible
  // form maps end_turn→stop, tool_use→tool_calls, max_tokens→length. Empty: none.
  std::string StopReason = "end_turn";
  // When set, the stream reports this error after the pieces instead of ending.
  std::optional<std::string> StreamError;
  // Interleave keep-alives (Anthropic "ping" events, compatible ":" comments).
  bool KeepAlives = true;

  Turn& AddText(std::string text);
  Turn& AddTool(std::string id, std::string name, std::vector<std::string> args);
  Turn& Usage(int64_t in, int64_t out, int64_t cacheRead = 0, int64_t cacheWrite = 0);
  Turn& Stop(std::string reason);
  Turn& Error(std::string message);
};

// How the connection misbehaves.
enum class Fault {
  None,
  Reset,         // the request is read, then the connection is reset (RST)
  EmptyReply,    // the request is read, then the connection is closed, no bytes
  SilentAccept,  // the request is read, nothing is ever answered (until the client leaves)
};

// One queued answer.
struct Response {
  int Status = 200;
  std::string ContentType = "text/event-stream";
  std::vector<std::pair<std::string, std::string>> Headers;  // extra headers
  // The body, written piece by piece (each a whole SSE event for streams).
  std::vector<std::string> Chunks;
  milliseconds DelayBeforeHeaders{0};
  milliseconds DelayBetweenChunks{0};
  // Close the connection after this many body bytes (the rest is never sent).
  std::optional<std::size_t> CutAfter;
  fakeprovider::Fault Fault = fakeprovider::Fault::None;
};

// A streamed answer in the dialect's wire format, one chunk per SSE event.
Response Stream(Dialect dialect, const Turn& turn);
// The SSE text of Stream (the chunks joined).
std::string StreamBytes(Dialect dialect, const Turn& turn);
// A non-streamed answer with the given status and body.
Response StatusResponse(int status, std::string body, std::string contentType = "application/json");
// A 200 answer whose body is these bytes, as given, in one piece.
Response RawResponse(std::string bytes, std::string contentType = "text/event-stream");
// A connection-level fault.
Response FaultResponse(Fault fault);

// One request as the server saw it.
struct RecordedRequest {
  std::string Method;
  std::string Path;
  // As received, names lower-cased. The HTTP parser underneath drops headers whose
  // value is empty, so an empty x-api-key does not show here.
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  std::chrono::steady_clock::time_point Arrived;  // when the whole request was read
  bool TLS = false;
  int RemotePort = 0;  // the client's port: equal ports mean a reused connection

  // The value of the last header with that (lower-case) name; empty when absent.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

struct Options {
  // Serve HTTPS with a certificate for 127.0.0.1 made at start, signed by a test CA
  // whose PEM file is CAFile().
  bool TLS = false;
  // Answer for GET …/models.
  std::string ModelsBody = R"({"object":"list","data":[]})";
};

class FakeProvider {
 public:
  // Listens on 127.0.0.1 at a free port and serves on its own threads.
  static Result<std::unique_ptr<FakeProvider>> Start(Options options = {});
  ~FakeProvider();  // Stop()
  FakeProvider(const FakeProvider&) = delete;
  FakeProvider& operator=(const FakeProvider&) = delete;

  // "http://127.0.0.1:<port>" (https with TLS).
  std::string URL() const;
  int Port() const;
  // The test CA's PEM file, and the server's certificate and key (TLS only), so
  // that another test server can present the same identity.
  std::string CAFile() const;
  std::string CertFile() const;
  std::string KeyFile() const;

  // Answers are taken in queue order, one per POST.
  void Enqueue(Response response);
  // Responses still queued; Clear drops them.
  std::size_t Pending() const;
  void Clear();
  std::vector<RecordedRequest> Requests() const;
  // Waits up to timeout until at least n requests have been recorded.
  bool WaitForRequests(std::size_t n, milliseconds timeout) const;

  // Stops listening and ends every open stream; idempotent.
  void Stop();

  struct Impl;

 private:
  explicit FakeProvider(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A listener whose accept backlog is full, so a TCP connect to it hangs until the
// client gives up: the dial wait.
class FullBacklog {
 public:
  static Result<std::unique_ptr<FullBacklog>> Start();
  ~FullBacklog();
  std::string URL() const;  // "http://127.0.0.1:<port>"

 private:
  FullBacklog() = default;
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

}  // namespace kest::fakeprovider
