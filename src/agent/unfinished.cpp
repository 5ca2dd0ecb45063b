#include "agent/unfinished.h"

#include <array>
#include <string>

#include "base/text.h"

namespace kest::agent {

namespace {

// Only the end of an answer matters: a plan announced early in a long answer
// that then delivers is not unfinished.
constexpr size_t kTailBytes = 240;

constexpr std::array<std::string_view, 7> kAnnouncements = {"let me ", "let's ",   "i'll ",    "i will ",
                                                            "now i ",  "next, i ", "first, i "};

}  // namespace

bool looksUnfinished(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (t.empty() || t.ends_with(':')) return true;
  std::string lower = ToLower(t);
  std::string_view tail = CutTailToBytes(lower, kTailBytes);
  for (std::string_view phrase : kAnnouncements) {
    if (tail.find(phrase) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace kest::agent
