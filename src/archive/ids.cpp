/*
 * Turns record parts into a 16-digit hash prefix and folds role spellings into five fixed words;
 * both results depend on the arguments alone, so repeated calls agree.
 */
#include "archive/ids.h"

#include "base/hash.h"
#include "base/text.h"

namespace kest::archive {

std::string stableID(std::initializer_list<std::string_view> parts) {
  return HashJoinedHex(parts).substr(0, 16);
}

std::string normalizeRole(std::string_view role) {
  const std::string lower = ToLower(role);
  if (lower == "user" || lower == "human") return "user";
  if (lower == "assistant" || lower == "ai" || lower == "bot") return "assistant";
  if (lower == "tool") return "tool";
  if (lower == "system") return "system";
  return "unknown";
}

}  // namespace kest::archive
