// The model a project pins: the "model" of its .kest/config.json. The provider
// resolution takes the pin as text (config::resolveEngineSettings), where only
// --model and KEST_MODEL override it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kest::project {

// The model projectDir pins, as stored (white space included); empty without a
// project (an empty projectDir) or a pin.
std::string PinnedModel(const std::string& projectDir);

// Pins model in projectDir's .kest/config.json, keeping its other settings. The
// caller checks the model first. Error: "saving project model: …".
Status PinModel(const std::string& projectDir, std::string_view model);

}  // namespace kest::project
