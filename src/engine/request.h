// What both providers share in building a request: the raw JSON values checked
// before they go into a body, and the endpoint each stream posts to.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "engine/answer.h"
#include "engine/attempt.h"
#include "engine/http.h"

namespace kest::engine {

// Writes a raw JSON value after checking it parses: the writer trusts its input,
// and a broken value must fail the encoding ("invalid JSON in <what>: …") rather
// than break the body.
Status WriteRawJson(JsonWriter& w, std::string_view json, std::string_view what);

// A provider's decoder for one answer (readAnthropicAnswer, readCompatAnswer).
using AnswerDecoder = std::optional<Error> (*)(const ByteReader& read, EventSink& sink, const AnswerOptions& options);

// Where a provider sends and with what settings, fixed when it is made and shared
// by all its streams (and their threads): nothing here changes afterwards.
class Endpoint {
 public:
  // baseURL loses its trailing "/"s; the client is made once from http.
  Endpoint(std::string baseURL, std::string apiKey, std::string model,
           std::vector<std::chrono::milliseconds> retryDelays, std::size_t maxAnswerBytes, HttpOptions http);

  // A POST of a JSON body to the base URL plus path, retried after the delays,
  // its answer read by decode and the API key masked out of the server's texts.
  // The caller adds its own headers after Content-Type and the provider's rules.
  AttemptPlan Post(std::string_view path, AnswerDecoder decode) const;

  const std::string& apiKey() const { return apiKey_; }
  const std::string& model() const { return model_; }

 private:
  const std::string baseURL_;
  const std::string apiKey_;
  const std::string model_;
  const std::vector<std::chrono::milliseconds> delays_;
  const AnswerOptions answer_;
  const std::shared_ptr<HttpClient> client_;
};

}  // namespace kest::engine
