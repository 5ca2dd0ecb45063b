// Small text helpers shared by the chat, the headless run and the commands.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "cmd/permission_mode.h"
#include "config/config.h"

namespace kest::cmd {

// The mode named by text (white space around it and letter case ignored) and true,
// or an empty mode and false.
std::pair<PermissionMode, bool> parsePermissionMode(std::string_view text);

// The mode to start with: the configuration's [safety] permission_mode when it names
// a mode, else full-auto (also without a configuration).
PermissionMode configuredPermissionMode(const config::Config* cfg);

}  // namespace kest::cmd
