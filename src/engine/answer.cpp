/*
 * Picks the decoder for the wire format, runs it over the byte source with a sink in front of
 * onEvent, and flushes that sink on success and failure alike.
 */
#include "engine/answer.h"

#include "engine/attempt.h"

namespace kest::engine {

std::optional<Error> ReadAnswer(WireFormat format, const ByteReader& read,
                                const std::function<void(Event&&)>& onEvent, const AnswerOptions& options) {
  EventSink sink(onEvent);
  std::optional<Error> failure = format == WireFormat::Anthropic ? readAnthropicAnswer(read, sink, options)
                                                                 : readCompatAnswer(read, sink, options);
  sink.Flush();
  return failure;
}

}  // namespace kest::engine
