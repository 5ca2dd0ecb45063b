// The model a project pins in its .kest/config.json, joined to the provider
// settings: the pin sits between the environment and ~/.kest/config.toml, so only
// --model and KEST_MODEL override it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "config/config.h"
#include "config/engine_settings.h"
#include "engine/types.h"

namespace kest::cmd {

// The settings from flags, environment and cfg, with the model pinned in
// projectDir's .kest/config.json unless --model or KEST_MODEL is given. An empty
// projectDir means no project.
std::pair<config::engineSettings, bool> resolveEngineSettingsForDir(const config::Config& cfg,
                                                                    const std::string& projectDir);

// Resolves for projectDir and builds the provider. When nothing is configured, runs
// first-run setup if standard input is a terminal (cfg then holds what it saved),
// else fails with a message that names the key variables.
Result<std::shared_ptr<engine::Provider>> resolveEngineForDir(config::Config& cfg, const std::string& projectDir);

// Validates model for the project's provider and pins it in the project's
// .kest/config.json. Errors: "no provider configured - …", "invalid model: …",
// "saving project model: …".
Status setProjectModel(const std::string& projectDir, const config::Config& cfg, std::string_view model);

}  // namespace kest::cmd
