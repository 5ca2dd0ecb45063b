// Billed-token counts of one chat, shown under the input box and summed up at the end.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace kest::display {

struct TokenMeter {
  std::int64_t SessionInputTokens = 0;   // totals since the chat started
  std::int64_t SessionOutputTokens = 0;
  std::int64_t LastInputTokens = 0;      // the latest increment
  std::int64_t LastOutputTokens = 0;

  // Records one increment: it becomes the "last" pair and is added to the totals.
  void Add(std::int64_t input, std::int64_t output);
  std::int64_t TotalSessionTokens() const;
  // "turn billed: <n or ~> | session billed: <n> (in <n> / out <n>)", each piece in
  // the muted colour.
  std::string Display() const;
  // "  Duration:       3m 7s\n  Billed tokens:  1,246  (in: 1,210  out: 36)".
  std::string SessionSummary(std::chrono::nanoseconds duration) const;
};

}  // namespace kest::display
