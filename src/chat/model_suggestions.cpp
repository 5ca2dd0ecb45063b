/*
 * Answers with a list only when three checks pass in turn: the settings loaded, a provider is
 * configured and the query matched something. Each failed check returns its own sentence at once.
 */
#include "chat/model_suggestions.h"

#include "base/context.h"
#include "config/models.h"

namespace kest::chat {

namespace {

// The most models listed; the full catalogue is `kest models`.
constexpr std::size_t kMaxModels = 8;

}  // namespace

std::string formatInlineModelSuggestions(const resolvedEngine& resolved, std::string_view query) {
  if (!resolved) return "failed to load config: " + resolved.error().message();
  const auto& [settings, configured] = *resolved;
  if (!configured) return "no provider configured - run `kest config set` first";

  auto [rows, fetchError] = config::availableModels(Context::Background(), /*allowLive=*/false, settings);
  std::vector<config::modelInfo> matched = config::filterModels(rows, query);
  // Cutting after the filter lets a query still find a model that stands beyond the eighth row of
  // the unfiltered list.
  if (matched.size() > kMaxModels) matched.resize(kMaxModels);
  if (matched.empty()) return "no suggested models matched";

  std::string out;
  for (const config::modelInfo& m : matched) {
    // The model in force is tested first, so one that is also recommended shows "*".
    out += m.ID == settings.Model ? "*" : m.Recommended ? "+" : " ";
    out += " " + m.ID;
    if (!m.Name.empty()) out += " - " + m.Name;
    out += "\n";
  }
  out += "Use /model <id> to switch this project, or `kest models` for the live catalog.";
  return out;
}

}  // namespace kest::chat
