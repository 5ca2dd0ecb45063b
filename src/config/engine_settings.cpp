/*
 * Works out which provider, endpoint, model and key are in force and turns them into an engine
 * client. The provider's name is settled first, because its table row supplies the defaults and
 * the key variable that the later steps use. Resolution reports no problem of its own: it leaves
 * fields empty, and buildProvider turns the first gap into an error. Apart from the constant table
 * nothing is cached, so resolveEngine can simply resolve again once first-run setup has filled
 * cfg. LoadEngineConfig runs the same resolution early, to learn whether the stored key has to be
 * read at all.
 */
#include "config/engine_settings.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "base/quote.h"
#include "base/text.h"
#include "config/setup.h"
#include "engine/anthropic.h"
#include "engine/compat.h"

namespace kest::config {

namespace {

// The order in which a provider is guessed from the key variables that are set.
constexpr std::string_view kKeyDetectionOrder[] = {"anthropic", "openai", "openrouter", "deepseek"};

// A variable counts only when set to a non-empty value; values are used as they are.
std::string env(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise, hence the copy.
  const char* v = std::getenv(std::string(name).c_str());
  return v ? v : "";
}

// Replaces value by each later non-empty source in turn.
void overlay(std::string& value, std::initializer_list<std::string> sources) {
  // The last non-empty source wins, so callers list the weakest first: file, environment, flag.
  // With {"m-file", "m-env", ""} the value ends as "m-env".
  for (const std::string& s : sources) {
    if (!s.empty()) value = s;
  }
}

}  // namespace

// Built on the first call and never changed, so the pointers findProvider hands out stay valid.
// Names must be lower case here, for findProvider lowers only the name it is asked for.
const std::vector<providerInfo>& providerTable() {
  static const std::vector<providerInfo> table = {
      {"anthropic", "Anthropic", "https://api.anthropic.com", "ANTHROPIC_API_KEY", "claude-sonnet-4-6", true, true},
      {"openai", "OpenAI", "https://api.openai.com/v1", "OPENAI_API_KEY", "gpt-4o", true, false},
      {"openrouter", "OpenRouter", "https://openrouter.ai/api/v1", "OPENROUTER_API_KEY",
       "deepseek/deepseek-chat-v3.1", true, false},
      {"deepseek", "DeepSeek", "https://api.deepseek.com/v1", "DEEPSEEK_API_KEY", "deepseek-chat", true, false},
      {"ollama", "Ollama (local)", "http://127.0.0.1:11434/v1", "", "", false, false},
      {"custom", "Custom OpenAI-compatible endpoint", "", "", "", false, false},
  };
  return table;
}

const providerInfo* findProvider(std::string_view name) {
  const std::string lower = ToLower(name);
  for (const providerInfo& p : providerTable()) {
    if (p.name == lower) return &p;
  }
  return nullptr;
}

std::pair<std::string, std::string> resolveAPIKey(const config::Config& cfg, const ProviderOverrides& flags,
                                                  const providerInfo& info) {
  if (!flags.apiKey.empty()) return {flags.apiKey, "flag"};
  // Ollama, custom and names outside the table have no variable of their own and go straight on to
  // KEST_API_KEY.
  if (!info.envKey.empty()) {
    if (std::string v = env(info.envKey); !v.empty()) return {v, "env:" + info.envKey};
  }
  if (std::string v = env("KEST_API_KEY"); !v.empty()) return {v, "env:KEST_API_KEY"};
  if (!cfg.Engine.APIKey.empty()) return {cfg.Engine.APIKey, "config"};
  return {"", "none"};
}

std::pair<engineSettings, bool> resolveEngineSettings(const config::Config& cfg, const ProviderOverrides& flags) {
  std::string name = flags.provider;
  if (name.empty()) name = env("KEST_PROVIDER");
  if (name.empty()) name = cfg.Engine.Provider;
  if (name.empty()) {
    // Reached only when flag, environment and file name no provider. Each candidate must have a
    // row in the table, since the pointer from findProvider is used unchecked.
    for (std::string_view candidate : kKeyDetectionOrder) {
      if (!env(findProvider(candidate)->envKey).empty()) {
        name = candidate;
        break;
      }
    }
  }
  if (name.empty()) return {engineSettings{}, false};

  engineSettings s;
  if (const providerInfo* row = findProvider(name)) {
    s.Info = *row;
  } else {
    // An unknown name keeps empty defaults and travels on, so that buildProvider can quote it in
    // its error.
    s.Info.name = ToLower(name);
  }
  s.BaseURL = s.Info.baseURL;
  overlay(s.BaseURL, {cfg.Engine.BaseURL, env("KEST_BASE_URL"), flags.baseURL});
  s.Model = s.Info.defaultModel;
  overlay(s.Model, {cfg.Engine.Model, env("KEST_MODEL"), flags.model});
  std::tie(s.APIKey, s.KeySource) = resolveAPIKey(cfg, flags, s.Info);
  return {std::move(s), true};
}

std::pair<engineSettings, bool> resolveEngineSettings(const config::Config& cfg, const ProviderOverrides& flags,
                                                      std::string_view pinnedModel) {
  auto resolved = resolveEngineSettings(cfg, flags);
  if (!resolved.second) return resolved;
  // The flag and the variable are looked at again because the resolved Model no longer tells where
  // it came from. Only a model from the file or the table gives way to the pin.
  if (flags.model.empty() && env("KEST_MODEL").empty()) {
    std::string_view pinned = TrimSpace(pinnedModel);
    if (!pinned.empty()) resolved.first.Model = std::string(pinned);
  }
  return resolved;
}

namespace {

// Whether a stored key can be the provider's: setup stores one for the providers
// that need one and for a custom endpoint (which may), and deletes it for ollama.
// A name the table lacks builds no provider at all.
bool takesStoredKey(const providerInfo& row) {
  const providerInfo* known = findProvider(row.name);
  return known != nullptr && (known->needsKey || known->name == "custom");
}

}  // namespace

Result<config::Config> LoadEngineConfig(const ProviderOverrides& flags) {
  auto cfg = LoadConfigFile();
  if (!cfg) return cfg;
  auto [settings, configured] = resolveEngineSettings(*cfg, flags);
  // "none" means that the flag, both variables and config.toml all came up empty, so only then is
  // the stored key worth reading.
  if (configured && settings.KeySource == "none" && takesStoredKey(settings.Info)) {
    // A store that cannot be read fails the whole load, rather than passing for a missing key.
    if (auto s = LoadStoredKey(*cfg); !s) return Fail(s.error());
  }
  return cfg;
}

Result<std::shared_ptr<engine::Provider>> buildProvider(const engineSettings& s) {
  // The row is looked up afresh: needsKey, label and client kind come from the table, while URL,
  // model and key come from the settings.
  const providerInfo* row = findProvider(s.Info.name);
  if (row == nullptr) {
    std::vector<std::string> names;
    for (const providerInfo& p : providerTable()) names.push_back(p.name);
    std::sort(names.begin(), names.end());
    return Fail("unknown provider " + Quote(s.Info.name) + " (use one of: " + Join(names, ", ") + ")");
  }
  if (s.BaseURL.empty()) {
    return Fail("provider " + Quote(row->name) +
                " needs a base URL — set --base-url, KEST_BASE_URL, or [engine] base_url in ~/.kest/config.toml");
  }
  if (s.Model.empty()) {
    return Fail("provider " + Quote(row->name) +
                " needs a model id — set --model, KEST_MODEL, or [engine] model in ~/.kest/config.toml");
  }
  // A custom endpoint or ollama passes with an empty key, as their rows do not need one.
  if (s.APIKey.empty() && row->needsKey) {
    return Fail("no API key for " + row->label + " — set " + (row->envKey.empty() ? "KEST_API_KEY" : row->envKey) +
                ", pass --api-key, or run `kest config set`");
  }
  if (row->anthropic) return engine::NewAnthropicProvider(s.BaseURL, s.APIKey, s.Model);
  return engine::NewCompatProvider(row->name, s.BaseURL, s.APIKey, s.Model);
}

Result<std::shared_ptr<engine::Provider>> resolveEngine(config::Config& cfg, const ProviderOverrides& flags,
                                                        std::string_view pinnedModel, std::string_view version) {
  auto resolved = resolveEngineSettings(cfg, flags, pinnedModel);
  if (!resolved.second) {
    // Setup asks questions, so without a terminal the call fails at once instead of waiting for
    // answers.
    if (!stdinIsTerminal()) {
      return Fail(
          "no AI provider configured — set an API key env var (e.g. OPENAI_API_KEY, OPENROUTER_API_KEY, "
          "ANTHROPIC_API_KEY) or run `kest config set`");
    }
    if (auto s = runFirstRunSetup(cfg, version); !s) return Fail(s.error());
    // The same flags and pin apply again, so a pinned model still wins over the one setup has just
    // put in cfg.
    resolved = resolveEngineSettings(cfg, flags, pinnedModel);
    if (!resolved.second) return Fail("setup did not produce a usable provider configuration");
  }
  return buildProvider(resolved.first);
}

Status checkModel(const config::Config& cfg, const ProviderOverrides& flags, std::string_view model) {
  auto [settings, configured] = resolveEngineSettings(cfg, flags);
  if (!configured) return Fail("no provider configured - run `kest config set` first");
  // Set after resolution, so that neither --model nor KEST_MODEL can hide the model being checked.
  // An empty one fails as a missing model id.
  settings.Model = std::string(model);
  if (auto p = buildProvider(settings); !p) return Fail(p.error().Wrap("invalid model"));
  return {};
}

bool stdinIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

}  // namespace kest::config
