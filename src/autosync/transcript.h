// The transcript readers: each turns one local transcript file of another coding
// agent (Codex, Claude Code, Qwen Code) into one archive conversation that keeps
// only the user's and the assistant's visible text. Conversation and message IDs
// depend only on the file's path and content, so reading a file again, or after a
// line was appended, gives the same identities.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "archive/store.h"
#include "base/error.h"
#include "base/time.h"

namespace kest::autosync {

// One message text is cut to this many bytes (2 MiB) and marked.
inline constexpr std::size_t kMaxMessageBytes = 2097152;
inline constexpr std::string_view kTruncationMarker = "\n[message truncated by Kest]";
// Visible messages per conversation.
inline constexpr std::size_t kMaxMessages = 20000;

// Reads the transcript at path (as the sync found it). On an error nothing of the
// file counts.
using TranscriptReader = Result<archive::Conversation> (*)(const std::string& path);

Result<archive::Conversation> parseCodex(const std::string& path);
Result<archive::Conversation> parseClaude(const std::string& path);
Result<archive::Conversation> parseQwen(const std::string& path);

// 32 lower-case hex digits: the first 16 bytes of the SHA-256 of the parts joined
// by one NUL byte.
std::string shortID(std::initializer_list<std::string_view> parts);

// The last element of the trimmed working directory, cleaned (both '/' and '\'
// separate, as in workspace IDs); empty for a blank path, "." or a root.
std::string projectName(std::string_view cwd);

// Runs of white space become one blank and the ends are trimmed; a result longer
// than n characters becomes its first n-1 characters and "…".
std::string oneLine(std::string_view text, std::size_t n);

// The trimmed text read as RFC 3339 (fraction allowed), keeping the offset as
// written; the zero time when it does not parse.
Time parseTime(std::string_view text);

}  // namespace kest::autosync
