// The single table of every command, subcommand and flag of kest.
#pragma once

#include "cmd/command.h"

namespace kest::cmd {

// The root command with its subcommands in registration order (the order help
// lists them in), followed by the built-in help and completion commands.
const CommandSpec& commandTree();

}  // namespace kest::cmd
