// The root command: the terminal chat.
// Each action gets its flags and arguments as a plain struct; the parser fills it.
#pragma once

#include "base/error.h"

namespace kest::cmd {

// Opens the terminal chat (kest without a subcommand).
// The provider overrides of the root's persistent flags are in config::providerOverrides().
struct ChatOptions {};
Status runChat(const ChatOptions& opts);

}  // namespace kest::cmd
