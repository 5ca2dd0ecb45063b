// OpenAI-style chat completions with streaming (OpenAI, OpenRouter, DeepSeek, a
// local Ollama server or a custom endpoint): POST <base>/chat/completions, answers
// as server-sent events of completion chunks ending with "[DONE]". The service's
// vocabulary is mapped onto the engine's. Three attempts, 3 s apart.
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

struct CompatOptions {
  // Waits before attempts 2, 3, … ; one attempt more than there are waits.
  std::vector<std::chrono::milliseconds> RetryDelays{std::chrono::seconds(3), std::chrono::seconds(3)};
  // Dial 15 s, no separate TLS limit, headers 600 s, whole exchange 1800 s, HTTP/1.1.
  HttpOptions HTTP = [] {
    HttpOptions o;
    o.DialTimeout = std::chrono::seconds(15);
    o.HeaderTimeout = std::chrono::seconds(600);
    o.TotalTimeout = std::chrono::seconds(1800);
    o.HTTP2 = false;
    return o;
  }();
  // Past this many text plus tool-argument bytes an answer fails, for good: no
  // attempt asks for it again.
  std::size_t MaxAnswerBytes = kMaxAnswerBytes;
};

// A provider named name ("" becomes "custom") for baseURL (trailing "/" removed;
// no default), the API key (sent as "Authorization: Bearer <key>" only when not
// empty) and the model id. Never fails: a base URL that cannot be used ends each
// stream at once with the cause.
std::shared_ptr<Provider> NewCompatProvider(std::string name, std::string baseURL, std::string apiKey,
                                            std::string model, CompatOptions options = {});

// The JSON body for req, or "encoding request: …" when a tool's InputSchema is not
// valid JSON.
Result<std::string> EncodeCompatRequest(const Request& req, std::string_view model);

}  // namespace kest::engine
