// The managed block in Codex's config.toml. The block is written as text at the
// end of the file between two comment markers; the rest of the file is the user's
// and is only ever trimmed of trailing line breaks where the block joins it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "connect/files.h"

namespace kest::connect {

inline constexpr std::string_view kCodexBegin = "# BEGIN KEST MEMORY (managed by kest connect)";
inline constexpr std::string_view kCodexEnd = "# END KEST MEMORY";
inline constexpr std::string_view kCodexTable = "[mcp_servers.kest]";

// s as a TOML basic string: `"` and `\` escaped, \b \t \n \f \r, every other
// control or non-printable character as \uXXXX or \UXXXXXXXX, printable non-ASCII
// kept. Empty when s is not valid UTF-8, which no TOML string can hold.
std::optional<std::string> tomlQuote(std::string_view s);

// The seven-line block that registers command with args.
std::optional<std::string> codexBlock(std::string_view command, const std::vector<std::string>& args);

// Checks that text parses as TOML; the error reads like "toml: line 3, column 7: ...".
Status checkToml(std::string_view text);

// Writes the block at the end of the file, replacing an earlier managed block.
// Returns the backup path of the write.
Result<std::string> installCodex(const std::string& path, const std::string& command,
                                 const std::vector<std::string>& args);

// Removes the managed block; the rest keeps one final line feed (or the file
// becomes empty).
Result<ConfigChange> disconnectCodex(const std::string& path);

}  // namespace kest::connect
