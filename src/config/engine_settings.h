// Which AI provider, endpoint, model and key are in force, and the engine Provider
// built from them. Every command that talks to a model resolves here, so that all
// of them read the same sources in the same order: the persistent flags (which the
// caller passes in as ProviderOverrides), then the
// environment (KEST_PROVIDER, KEST_BASE_URL, KEST_MODEL, KEST_API_KEY and the
// providers' own key variables, each counting only when non-empty), then
// ~/.kest/config.toml and the stored key, then the provider's defaults. A project
// may pin its model (the caller reads the pin and passes it in), which only --model
// and KEST_MODEL override.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "config/overrides.h"
#include "engine/types.h"

namespace kest::config {

// One row of the provider table.
struct providerInfo {
  std::string name;          // the key of the table, lower case
  std::string label;         // display name
  std::string baseURL;       // default endpoint; empty when there is none
  std::string envKey;        // variable holding the provider's own key; empty when none
  std::string defaultModel;  // empty when there is none
  bool needsKey = false;     // a provider that cannot be built without a key
  bool anthropic = false;    // the Anthropic Messages client; else OpenAI-compatible
  bool operator==(const providerInfo&) const = default;
};

// The six providers in menu order: anthropic, openai, openrouter, deepseek, ollama,
// custom.
const std::vector<providerInfo>& providerTable();
// The row named name (compared in lower case), or null.
const providerInfo* findProvider(std::string_view name);

// The settings in force.
struct engineSettings {
  // The provider's row; for a name the table does not hold, a row with only that
  // name (lower-cased).
  providerInfo Info;
  std::string BaseURL;
  std::string Model;
  std::string APIKey;
  // "flag", "env:<VARIABLE>", "config" or "none".
  std::string KeySource;
  bool operator==(const engineSettings&) const = default;
};

// The settings from flags, environment and cfg, and false when no provider is
// configured anywhere (KEST_API_KEY alone names none). Never fails: every
// misconfiguration shows in buildProvider.
std::pair<engineSettings, bool> resolveEngineSettings(const config::Config& cfg, const ProviderOverrides& flags);
// The same, with the project's pinned model (white space around it ignored) in
// force unless --model or KEST_MODEL is given. A blank pin changes nothing.
std::pair<engineSettings, bool> resolveEngineSettings(const config::Config& cfg, const ProviderOverrides& flags,
                                                      std::string_view pinnedModel);
// The key for the provider row and where it came from: --api-key, the row's own
// variable, KEST_API_KEY, the stored configuration, or none.
std::pair<std::string, std::string> resolveAPIKey(const config::Config& cfg, const ProviderOverrides& flags,
                                                  const providerInfo& info);

// The configuration for resolving the engine: LoadConfig's, except that the stored
// key is read only when it would be used, that is when a provider that can take a
// key is configured (not ollama, which setup never gives one) and neither
// --api-key, the provider's variable, KEST_API_KEY nor config.toml gives a key. So
// a key from a flag or the environment, or a provider without one, needs no Secret
// Service, nor libsecret. Not for saving: SaveConfig would take the absent key for
// a cleared one.
Result<config::Config> LoadEngineConfig(const ProviderOverrides& flags);

// The engine provider for the settings, or the first problem, each naming every
// remedy: an unknown provider, a missing base URL, a missing model, a missing key.
Result<std::shared_ptr<engine::Provider>> buildProvider(const engineSettings& settings);

// Resolves with the pinned model and builds the provider. When nothing is
// configured, runs first-run setup (its banner showing version) if standard input
// is a terminal (cfg then holds what it saved), else fails with a message that
// names the key variables.
Result<std::shared_ptr<engine::Provider>> resolveEngine(config::Config& cfg, const ProviderOverrides& flags,
                                                        std::string_view pinnedModel, std::string_view version);

// Whether the provider in force can be built with model in place of its model, for
// a project about to pin it. Errors: "no provider configured - run `kest config set`
// first", "invalid model: <buildProvider's error>".
Status checkModel(const config::Config& cfg, const ProviderOverrides& flags, std::string_view model);

// True when standard input is a terminal.
bool stdinIsTerminal();

}  // namespace kest::config
