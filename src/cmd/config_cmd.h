// kest config and its subcommands: the provider settings.
// Each action gets its flags and arguments as a plain struct; the parser fills it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/overrides.h"

namespace kest::cmd {

// A key as `kest config` shows it: longer than 8 bytes as its first 4 bytes, "…" and
// its last 4 bytes; shorter as "•••".
std::string redactKey(std::string_view key);

// kest config: shows the active provider, model and key source.
struct ConfigOptions {
  config::ProviderOverrides provider;  // the root's persistent provider flags
  std::vector<std::string> args;
};
Status runConfig(const ConfigOptions& opts);

// kest config set: chooses provider, key and model interactively.
struct ConfigSetOptions {
  std::vector<std::string> args;
};
Status runConfigSet(const ConfigSetOptions& opts);

// kest config clear: removes the stored configuration and key.
struct ConfigClearOptions {
  std::vector<std::string> args;
};
Status runConfigClear(const ConfigClearOptions& opts);

// kest config permission [mode]: shows or sets the default permission mode.
struct ConfigPermissionOptions {
  std::vector<std::string> args;
};
Status runConfigPermission(const ConfigPermissionOptions& opts);

// kest config model [model-id]: shows or changes the active model.
struct ConfigModelOptions {
  config::ProviderOverrides provider;  // the root's persistent provider flags
  std::vector<std::string> args;
};
Status runConfigModel(const ConfigModelOptions& opts);

}  // namespace kest::cmd
