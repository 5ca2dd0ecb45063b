// kest model and kest models: choosing a model.
// Each action gets its flags and arguments as a plain struct; the parser fills it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/overrides.h"

namespace kest::cmd {

// kest model [model-id]: shows or sets this project's model.
struct ModelOptions {
  config::ProviderOverrides provider;  // the root's persistent provider flags
  std::vector<std::string> args;
};
Status runModel(const ModelOptions& opts);

// kest models [query]: lists the models of the active provider.
struct ModelsOptions {
  config::ProviderOverrides provider;  // the root's persistent provider flags
  bool all = false;  // --all
  bool offline = false;  // --offline
  std::int64_t limit = 0;  // --limit, default 40
  std::vector<std::string> args;
};
Status runModels(const ModelsOptions& opts);

}  // namespace kest::cmd
