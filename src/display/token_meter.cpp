/*
 * Keeps running sums of billed tokens and turns them into a one-line meter and a closing summary.
 * Add overwrites the latest pair and grows the session totals; the two formatters only read those
 * fields. Sums of counts go through one saturating helper, so a huge count pins a total at the
 * limit.
 */
#include "display/token_meter.h"

#include "display/format.h"
#include "display/palette.h"
#include "display/style.h"

namespace kest::display {
namespace {

// Counts come from a server: sums stop at the largest count instead of wrapping.
std::int64_t addCounts(std::int64_t a, std::int64_t b) {
  std::int64_t sum;
  // Overflow needs two operands of the same sign, so the sign of b alone tells which end was
  // passed: INT64_MAX + 1 stays INT64_MAX, INT64_MIN + -1 stays INT64_MIN.
  return __builtin_add_overflow(a, b, &sum) ? (b > 0 ? INT64_MAX : INT64_MIN) : sum;
}

}  // namespace

void TokenMeter::Add(std::int64_t input, std::int64_t output) {
  LastInputTokens = input;
  LastOutputTokens = output;
  SessionInputTokens = addCounts(SessionInputTokens, input);
  SessionOutputTokens = addCounts(SessionOutputTokens, output);
}

std::int64_t TokenMeter::TotalSessionTokens() const { return addCounts(SessionInputTokens, SessionOutputTokens); }

std::string TokenMeter::Display() const {
  const Style muted = Style().Foreground(ColorMuted);
  std::int64_t turn = addCounts(LastInputTokens, LastOutputTokens);
  std::string pieces[] = {
      "turn billed:",
      turn <= 0 ? std::string("~") : FormatCommas(turn),
      "|",
      "session billed:",
      FormatCommas(TotalSessionTokens()),
      "(in " + FormatCommas(SessionInputTokens) + " / out " + FormatCommas(SessionOutputTokens) + ")",
  };
  std::string out;
  for (const std::string& piece : pieces) {
    if (!out.empty()) out.push_back(' ');
    out += muted.Render(piece);
  }
  return out;
}

std::string TokenMeter::SessionSummary(std::chrono::nanoseconds duration) const {
  using namespace std::chrono;
  auto minutes = duration_cast<std::chrono::minutes>(duration).count();
  // Both casts drop fractions: 187.9 s gives 3 minutes and 187 % 60 = 7 seconds. Hours stay in the
  // minutes.
  auto seconds = duration_cast<std::chrono::seconds>(duration).count() % 60;
  return "  Duration:       " + std::to_string(minutes) + "m " + std::to_string(seconds) +
         "s\n  Billed tokens:  " + FormatCommas(TotalSessionTokens()) + "  (in: " +
         FormatCommas(SessionInputTokens) + "  out: " + FormatCommas(SessionOutputTokens) + ")";
}

}  // namespace kest::display
