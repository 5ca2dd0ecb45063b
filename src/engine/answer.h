// Reading one streamed answer: the bytes of a 200 response, cut into server-sent
// events and turned into the engine's events by the provider's decoder.
//
// The providers' attempt loop reads answers from HTTP; ReadAnswer reads one from
// any byte source the same way, so the decoders can be driven without a server
// (a recorded body, a fuzzer's input). What a decoder does with the bytes does
// not depend on where they came from.
//
// An answer fails when the service reports an error in it, when reading it
// fails, when it holds not one event the decoder reads (a web page or a plain
// JSON reply behind a wrong base URL: "empty answer from the server"), when its
// text plus tool arguments outgrow their bound, and (Anthropic) when it ends
// before its end marker.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>

#include "base/error.h"
#include "engine/sse.h"
#include "engine/types.h"

namespace kest::engine {

// The most text plus tool-argument bytes one answer may hold. The whole answer is
// kept in memory and sent back with every later turn; past this the stream fails.
inline constexpr std::size_t kMaxAnswerBytes = 32 << 20;

// True when e is an answer that outgrew its bound. Asking again brings the same
// answer, so neither the provider's attempts nor the agent's try it again.
bool IsAnswerTooLong(const Error& e);

// Which provider's stream format.
enum class WireFormat { Anthropic, Compat };

struct AnswerOptions {
  // Payloads are read by the in-place reader where it answers for them, else by
  // the full JSON parser. Off: every payload goes through the full parser. Both
  // give the same events; a differential check compares the two.
  bool InPlacePayloads = true;
  // Past this many text plus tool-argument bytes the answer fails.
  std::size_t MaxAnswerBytes = kMaxAnswerBytes;
};

// Decodes the answer in read as a provider's attempt does and hands every event
// the attempt would send to onEvent, in order: "text", "tool_start", "tool_delta"
// and, when the answer is complete, "done". Returns the attempt's failure (the
// error a provider would report or retry on), or none after "done".
std::optional<Error> ReadAnswer(WireFormat format, const ByteReader& read,
                                const std::function<void(Event&&)>& onEvent, const AnswerOptions& options = {});

// The decoders themselves, one beside each provider; the attempt loop and
// ReadAnswer call them.
class EventSink;
std::optional<Error> readAnthropicAnswer(const ByteReader& read, EventSink& sink, const AnswerOptions& options);
std::optional<Error> readCompatAnswer(const ByteReader& read, EventSink& sink, const AnswerOptions& options);

}  // namespace kest::engine
