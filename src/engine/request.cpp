/*
 * Checks raw JSON before it enters a request body, and turns an endpoint's fixed settings into a
 * new AttemptPlan on each Post, with every plan given the same client.
 */
#include "engine/request.h"

namespace kest::engine {

Status WriteRawJson(JsonWriter& w, std::string_view json, std::string_view what) {
  // The parsed value serves only as a test; on failure w has not been touched.
  if (auto v = ParseJson(json); !v) return Fail(v.error().Wrap("invalid JSON in " + std::string(what)));
  w.RawValue(json);
  return {};
}

namespace {

std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

Endpoint::Endpoint(std::string baseURL, std::string apiKey, std::string model,
                   std::vector<std::chrono::milliseconds> retryDelays, std::size_t maxAnswerBytes, HttpOptions http)
    : baseURL_(trimSlashes(std::move(baseURL))),
      apiKey_(std::move(apiKey)),
      model_(std::move(model)),
      delays_(std::move(retryDelays)),
      answer_{.MaxAnswerBytes = maxAnswerBytes},
      client_(std::make_shared<HttpClient>(std::move(http))) {}

AttemptPlan Endpoint::Post(std::string_view path, AnswerDecoder decode) const {
  AttemptPlan plan;
  plan.client = client_;
  plan.request.Method = "POST";
  // Nothing is put between the parts, so path must bring its own leading slash: base "/v1//" is
  // stored as "/v1", and "/chat" makes "/v1/chat".
  plan.request.URL = baseURL_ + std::string(path);
  plan.request.Headers = {{"Content-Type", "application/json"}};
  plan.delays = delays_;
  plan.apiKey = apiKey_;
  // Captures a copy of answer_ instead of this, so the callback does not need the Endpoint to stay
  // alive.
  plan.parse = [decode, options = answer_](const ByteReader& read, EventSink& sink) {
    return decode(read, sink, options);
  };
  return plan;
}

}  // namespace kest::engine
