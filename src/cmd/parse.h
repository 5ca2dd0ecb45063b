// Parsing a command line against a command table.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "cmd/command.h"

namespace kest::cmd {

struct ParsedCommand {
  enum class Outcome {
    Run,      // run the command's action (or print its help when it has none)
    Help,     // -h/--help was given: print the command's help
    Version,  // the root's --version/-v was given
  };
  Outcome outcome = Outcome::Run;
  // The command path; for Run also the arguments and flag values.
  Invocation invocation;
  // Where the values of secret flags were written: the index of the word in args
  // and the offset at which the value starts within it (it runs to the word's end).
  struct SecretValue {
    std::size_t arg = 0;
    std::size_t offset = 0;
  };
  std::vector<SecretValue> secrets;
};

// Parses args (without the program name). Every subcommand level takes at most one
// subcommand; flags of a command are local to it unless persistent; "--" ends the
// flags and everything after it is an argument of the command. Fails with one line
// for an unknown command or flag, a missing or malformed flag value, or a broken
// argument rule; nothing is printed.
Result<ParsedCommand> parseCommandLine(const std::vector<std::string>& args, const CommandSpec& root);

}  // namespace kest::cmd
