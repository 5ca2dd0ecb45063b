// The project's file tree as the model sees it (in the system prompt and from
// list_files), and the two name tests that every walk of the agent shares: which
// directories are never entered and which files are binary.
#pragma once

#include <string>
#include <string_view>

#include "base/unique_fd.h"

namespace kest::agent {

// True for directory names that no walk of the agent enters: version control,
// build output, dependencies and kest's own state.
bool skipDir(std::string_view name);

// True when the lower-cased extension of the last path component (from its last
// ".") is one of the binary kinds the model has no use for reading.
bool isBinaryName(std::string_view name);

// The indented listing of dir: directories first, then files, each group in byte
// order of the name, two spaces per level, directories marked with a trailing "/";
// a name holding a line feed or another control shows it visibly (display::ShowLine).
// Skipped and dot directories and binary files are left out; symlinks are never
// followed and are listed like files. At most maxLines entries are listed, down
// to depth 5 (a directory at depth 5 is named, not opened); once the budget is
// spent, each directory that still has entries to list ends with its
// indentation and "...". Unreadable directories contribute nothing.
std::string ProjectTree(const std::string& dir, int maxLines);
// The same listing of the open folder dir (list_files opens it beneath the
// project, so that a folder swapped for a link is never listed).
std::string ProjectTree(UniqueFd dir, int maxLines);

}  // namespace kest::agent
