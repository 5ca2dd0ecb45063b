// What the tools share: decoding a tool's JSON input, turning a path from the
// model into a project-relative one, and cutting long output for the model
// (reading and writing project files: project_files.h).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kest::agent {

// The prefix of every result that reports an input the tool could not decode.
inline constexpr std::string_view kInvalidInput = "invalid input JSON: ";

// The raw input as a JSON object. Errors are the reader's text, or "expected
// object, got array" for any other value.
Result<JsonValue> decodeToolInput(std::string_view raw);
// The member name (exact name first, then any letter case; null counts as absent)
// as a string: "" when absent, an error naming the member and both types
// ("path: expected string, got number") when it is of another kind.
Result<std::string> stringMember(const JsonValue& obj, std::string_view name);
// The member as a list of strings; absent gives an empty list.
Result<std::vector<std::string>> stringListMember(const JsonValue& obj, std::string_view name);

// A path from the model made project-relative with "/" separators: trimmed, "\"
// read as "/", an absolute path inside root (as given or as resolved) made
// relative to it, then a drive letter, every leading "/" and one leading "./"
// dropped. So "C:\proj\a.go" gives "proj/a.go", "/src/x.go" "src/x.go", and
// "<root>/main.go" "main.go". Every file tool takes its path from here, so a path
// holding a NUL byte anywhere is refused here for all of them, before any check or
// question (pathutil::RefuseNul; the tools put "unsafe path rejected: " before it).
Result<std::string> relativizePath(std::string_view root, std::string_view path);

// A "/"-separated relative path cleaned lexically: empty and "." components go, a
// name followed by ".." goes with it, leading ".." components stay. "" is the root.
std::string cleanRelPath(std::string_view path);

// path relative to root when it is root itself or lies below it (comparing with
// root as given and as resolved); otherwise nothing. Both use "/".
std::optional<std::string> insideRoot(std::string_view root, std::string_view path);

// True when the project at root holds a file whose name ends in ".go". Folders
// named in skipDir and dot folders below the root are not entered, links are
// never followed, and unreadable entries are passed over.
bool hasGoSources(const std::string& root);

// A Go module name made from a folder name: trimmed, lower-cased, every character
// but a-z, 0-9, "-", ".", "/" and "_" replaced by "-"; "app" when nothing is left.
std::string sanitizeModuleName(std::string_view name);

// s when it fits in limit bytes; else its first limit bytes (on a character
// boundary) followed by suffix.
std::string cutHead(std::string_view s, std::size_t limit, std::string_view suffix);

}  // namespace kest::agent
