// Small read-only looks into a project directory, shared by the verification
// pipeline and the baseline check: whether a marker exists, the text of a project
// file, and whether the tree holds a Go test file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kest::verify {

// Project files read for planning are small (package.json, a Makefile, sources);
// anything larger than this is treated as unreadable rather than loaded.
inline constexpr std::size_t kProjectFileLimit = 32u << 20;

// True when dir/name can be looked up (a file, a folder, a link to either).
bool PathExists(const std::string& dir, std::string_view name);

// The whole content of a regular file. The file is opened non-blocking, so a FIFO
// or device planted under a marker's name is refused instead of hanging the caller;
// a file over limit bytes fails too.
kest::Result<std::string> ReadProjectFile(const std::string& path, std::size_t limit = kProjectFileLimit);

// True when text contains word in double quotes ("build" for word build): the
// plain text test for a script name in package.json.
bool ContainsQuoted(std::string_view text, std::string_view word);

// True when the tree under root holds a file whose name ends in "_test.go". Folders
// named .git, node_modules, vendor and .kest are not entered (at any depth below
// root; root's own name does not count), links are never followed, entries that
// cannot be read are passed over, and the first find ends the walk.
bool HasGoTestFile(const std::string& root);

}  // namespace kest::verify
