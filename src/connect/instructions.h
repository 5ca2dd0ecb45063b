// The managed instruction block that tells a client's model when to use the memory
// tools. It lives at the end of the client's user-wide Markdown instruction file,
// between two HTML comment lines; everything else in the file is the user's.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "connect/connect.h"

namespace kest::connect {

inline constexpr std::string_view kInstructionsBegin = "<!-- BEGIN KEST MEMORY -->";
inline constexpr std::string_view kInstructionsEnd = "<!-- END KEST MEMORY -->";

// The six-line block, markers included, each line ending with a line feed.
std::string_view instructionBlock();

// The instruction file of a normalized client name under the options' home, or ""
// for a client that reads none (cursor, claude-desktop). Codex's is
// AGENTS.override.md when that file exists, else AGENTS.md.
Result<std::string> instructionsPath(std::string_view client, const ConnectOptions& options);

// Adds the block at the end of the file (moving an existing one there) or removes
// it. Malformed markers are refused without writing; a change that leaves the file
// as it is writes nothing.
Status changeInstructions(std::string_view client, bool add, const ConnectOptions& options);

}  // namespace kest::connect
