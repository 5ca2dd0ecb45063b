// Small text helpers shared by the chat, the headless run and the commands.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "cmd/permission_mode.h"
#include "config/config.h"

namespace kest::cmd {

// The text on one line (each line feed becomes a blank), cut to at most maxBytes
// bytes followed by "…" when it is longer. The cut never splits a UTF-8 character:
// it keeps the longest prefix of at most maxBytes bytes that ends on a character
// boundary. A maxBytes of 0 means no cut.
std::string trimTo(std::string_view text, std::size_t maxBytes);

// The mode named by text (white space around it and letter case ignored) and true,
// or an empty mode and false.
std::pair<PermissionMode, bool> parsePermissionMode(std::string_view text);

// The mode to start with: the configuration's [safety] permission_mode when it names
// a mode, else full-auto (also without a configuration).
PermissionMode configuredPermissionMode(const config::Config* cfg);

}  // namespace kest::cmd
