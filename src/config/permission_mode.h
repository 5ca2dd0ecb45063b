// The permission mode the configuration asks for.
#pragma once

#include "agent/permission_mode.h"
#include "config/config.h"

namespace kest::config {

// The mode to start with: the configuration's [safety] permission_mode when it names
// a mode, else full-auto (also without a configuration).
agent::PermissionMode configuredPermissionMode(const Config* cfg);

}  // namespace kest::config
