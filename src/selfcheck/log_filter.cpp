/*
 * Splits a build log into lines, drops those that warningOnly picks out and joins the rest with
 * newlines again.
 */
#include "selfcheck/log_filter.h"

#include <vector>

#include "base/text.h"

namespace kest::selfcheck {

namespace {

bool warningOnly(std::string_view line) {
  std::string lower = ToLower(line);
  auto has = [&](std::string_view w) { return lower.find(w) != std::string::npos; };
  if (has("warning") && !has("error")) return true;
  // Reached when "error" occurs too: "2 warnings, 3 errors" stays because of " errors".
  return has(" warnings") && !has(" errors");
}

}  // namespace

std::string FilterBuildOutput(std::string_view log) {
  std::vector<std::string> kept;
  for (auto& line : Split(log, "\n")) {
    if (!warningOnly(line)) kept.push_back(std::move(line));
  }
  return Join(kept, "\n");
}

}  // namespace kest::selfcheck
