// The frame both answer decoders share: reading each payload in place or through
// the full parser, the answer's byte budget, and the failures every answer can
// end with. A decoder owns one and adds what its format means.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "engine/answer.h"
#include "engine/attempt.h"
#include "engine/payload.h"

namespace kest::engine {

class DecoderFrame {
 public:
  // *sink must remain live while this frame is in use.
  DecoderFrame(EventSink& sink, const AnswerOptions& options)
      : sink(sink), inPlace_(options.InPlacePayloads), budget_(options.MaxAnswerBytes) {}
  DecoderFrame(const DecoderFrame&) = delete;
  DecoderFrame& operator=(const DecoderFrame&) = delete;

  // Hands the payload in data to handle, as a PayloadValue when the in-place
  // reader answers for it, else as a JsonValue from the full parser (the same
  // look-ups, the same values). A payload that does not parse is passed over.
  // handle's result: false stops the reading.
  template <typename Handle>
  bool Read(std::string_view data, Handle&& handle) {
    if (inPlace_ && doc_.Parse(data)) return handle(doc_.Root());
    auto parsed = ParseJson(data);
    if (!parsed) return true;
    return handle(*parsed);
  }

  // Counts n more bytes of the answer; false (the attempt fails) past the limit.
  bool Take(std::size_t n) {
    streamErr = budget_.Take(n);
    return !streamErr;
  }

  // How the answer failed before its format's own checks: the service's error,
  // the read's, or not one payload the decoder reads.
  std::optional<Error> Failure(const Status& read) const {
    if (streamErr) return streamErr;
    if (!read) return read.error().Wrap("reading stream");
    if (!sawEvent) return Error(std::string(kEmptyAnswer));
    return std::nullopt;
  }

  EventSink& sink;
  bool sawEvent = false;  // a payload the decoder reads, or the end marker
  std::optional<Error> streamErr;

 private:
  const bool inPlace_;
  AnswerBudget budget_;
  PayloadDoc doc_;
};

}  // namespace kest::engine
