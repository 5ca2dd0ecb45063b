// Help texts and shell completion scripts, generated from the command table.
#pragma once

#include <string>

#include "cmd/command.h"

namespace kest::cmd {

// The help of the last command of path: its description, usage lines, subcommands,
// own flags (with -h/--help) and the persistent flags it inherits. Ends with a line
// feed.
std::string helpText(const CommandPath& path);

}  // namespace kest::cmd
