// Shell completion scripts for kest's commands and flags, generated from the table.
// They complete subcommand names and flags; positional arguments and flag values
// fall back to the shell's own (file name) completion.
#pragma once

#include <string>
#include <vector>

#include "cmd/command.h"

namespace kest::cmd {

std::string bashCompletion(const CommandSpec& root);
std::string zshCompletion(const CommandSpec& root);
std::string fishCompletion(const CommandSpec& root);

// Every flag that a command on path accepts: its own, then the persistent flags of
// the commands above it (nearest first), without the help flag.
std::vector<const FlagSpec*> visibleFlags(const CommandPath& path);

}  // namespace kest::cmd
