// Running the command tree: the command layer's entry from main.
#pragma once

namespace kest::cmd {

// Parses the process arguments, overwrites the values of secret flags (the API key)
// in argv, and runs the chosen command. On an error prints its text, stripped of
// terminal control sequences, and a line feed on standard error and exits with
// status 1; otherwise returns.
void Execute(int argc, char** argv);

}  // namespace kest::cmd
