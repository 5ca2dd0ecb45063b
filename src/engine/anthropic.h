// The Anthropic Messages API with streaming: POST <base>/v1/messages, answers as
// server-sent events ("message_start", "content_block_start/delta/stop",
// "message_delta", "message_stop", "error"). Four attempts, 2, 5 and 10 s apart.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/answer.h"
#include "engine/http.h"
#include "engine/types.h"

namespace kest::engine {

// The public endpoint used when the base URL is empty (an origin, no path).
inline constexpr std::string_view kAnthropicBaseURL = "https://api.anthropic.com";
// Sent when the request's MaxTokens is 0 or less.
inline constexpr int kAnthropicDefaultMaxTokens = 16384;

struct AnthropicOptions {
  // Waits before attempts 2, 3, … ; one attempt more than there are waits.
  std::vector<std::chrono::milliseconds> RetryDelays{std::chrono::seconds(2), std::chrono::seconds(5),
                                                     std::chrono::seconds(10)};
  // Dial 15 s, TLS 15 s, headers 300 s, whole exchange 900 s, HTTP/2 offered.
  HttpOptions HTTP = [] {
    HttpOptions o;
    o.DialTimeout = std::chrono::seconds(15);
    o.TLSTimeout = std::chrono::seconds(15);
    o.HeaderTimeout = std::chrono::seconds(300);
    o.TotalTimeout = std::chrono::seconds(900);
    o.HTTP2 = true;
    return o;
  }();
  // Past this many text plus tool-argument bytes an answer fails, for good: no
  // attempt asks for it again.
  std::size_t MaxAnswerBytes = kMaxAnswerBytes;
};

// A provider for baseURL ("" for the public endpoint; trailing "/" removed), the
// API key (sent as x-api-key, also when empty) and the model id. Never fails: a
// base URL that cannot be used fails each attempt with "building request: …".
std::shared_ptr<Provider> NewAnthropicProvider(std::string baseURL, std::string apiKey, std::string model,
                                               AnthropicOptions options = {});

// The JSON body for req (members in the wire order), or "encoding request: …" when
// a raw JSON value (a tool_use Input, a tool's InputSchema) is not valid JSON.
Result<std::string> EncodeAnthropicRequest(const Request& req, std::string_view model);

}  // namespace kest::engine
