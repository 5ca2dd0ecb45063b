// The root command: the terminal chat.
// Each action gets its flags and arguments as a plain struct; the parser fills it.
#pragma once

#include "base/error.h"
#include "config/overrides.h"

namespace kest::cmd {

// Opens the terminal chat (kest without a subcommand).
struct ChatOptions {
  config::ProviderOverrides provider;  // the root's persistent provider flags
};
Status runChat(const ChatOptions& opts);

}  // namespace kest::cmd
