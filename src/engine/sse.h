// The server-sent-events reader both providers use, and the retry test and error
// body reader of their shared attempt loop.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "engine/http.h"

namespace kest::engine {

// Longest line (with its line ending) and longest event data the reader accepts.
inline constexpr std::size_t kSSEMaxLine = 8 << 20;
// Longest error body read, and the longest text taken from it.
inline constexpr std::size_t kErrorBodyLimit = 1 << 20;
inline constexpr std::size_t kErrorTextLimit = 400;

// Fills buf with up to n bytes; 0 at the end of the input.
using ByteReader = std::function<Result<std::size_t>(char* buf, std::size_t n)>;
// Called with the event name and data of each event; false stops the reading.
using SSEHandler = std::function<bool(std::string_view event, std::string_view data)>;

// Reads events until the input ends or the handler stops it. Lines end at "\n"
// (a "\r" before it is dropped); "event:" sets the name, "data:" adds a trimmed
// piece (joined to earlier ones by "\n"), anything else is ignored; an empty line
// dispatches data that is not empty. At the end, pending data is dispatched once;
// after a read error it is dropped and the error returned unchanged. A line, or
// one event's data, over 8 MiB is a read error.
Status readSSE(const ByteReader& read, const SSEHandler& handler);

// Whether to try again after err (when set) or the HTTP status (when not 0).
bool retryable(const std::optional<Error>& err, int status);

// A short text for a failed response: the JSON "error" string or "error.message",
// else the trimmed body cut to 400 bytes, else the status text. Reads at most
// 1 MiB; a read error just ends the reading.
std::string readErrorBody(HttpResponse& resp);

}  // namespace kest::engine
