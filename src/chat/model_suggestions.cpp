#include "chat/model_suggestions.h"

#include "base/context.h"
#include "config/engine_settings.h"
#include "config/models.h"
#include "project/project_config.h"

namespace kest::chat {

namespace {

// The most models listed; the full catalogue is `kest models`.
constexpr std::size_t kMaxModels = 8;

}  // namespace

std::string formatInlineModelSuggestions(const Result<config::Config>& loaded, const std::string& projectDir,
                                         std::string_view query) {
  if (!loaded) return "failed to load config: " + loaded.error().message();
  // The pinned model is read as the command layer's resolveEngineSettingsForDir
  // reads it; this package sits below that layer.
  const std::string pinned = projectDir.empty() ? "" : project::readKestProjectConfig(projectDir).Model;
  const auto [settings, configured] = config::resolveEngineSettings(*loaded, pinned);
  if (!configured) return "no provider configured - run `kest config set` first";

  auto [rows, fetchError] = config::availableModels(Context::Background(), /*allowLive=*/false, settings);
  std::vector<config::modelInfo> matched = config::filterModels(rows, query);
  if (matched.size() > kMaxModels) matched.resize(kMaxModels);
  if (matched.empty()) return "no suggested models matched";

  std::string out;
  for (const config::modelInfo& m : matched) {
    out += m.ID == settings.Model ? "*" : m.Recommended ? "+" : " ";
    out += " " + m.ID;
    if (!m.Name.empty()) out += " - " + m.Name;
    out += "\n";
  }
  out += "Use /model <id> to switch this project, or `kest models` for the live catalog.";
  return out;
}

std::string formatInlineModelSuggestions(const std::string& projectDir, std::string_view query) {
  return formatInlineModelSuggestions(config::LoadConfig(), projectDir, query);
}

}  // namespace kest::chat
