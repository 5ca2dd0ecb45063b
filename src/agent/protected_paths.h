// Paths the file tools never write or delete, in any permission mode: git's own
// files, from which code runs at the next git command (its configuration, its
// hooks), and kest's records of what happened in the project (the audit log, the
// verification ledgers, the contracts and the project settings). The model keeps
// run_shell for git, which is asked for where commands are. The wiki and the
// learning documents under `.kest` stay writable.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kest::agent {

// Why the file tools may not write or delete rel, a path from the model made
// project-relative (relativizePath), in the project at root; nothing when they
// may. Names are compared the way the file system may reach them: without regard
// to ASCII letter case, and for the path as written (cleaned of "." and "..", and
// of a trailing "/"), as resolved through links, and with only its folder
// resolved (a deletion removes the last link itself). Inside git's data means a
// component named `.git` anywhere, or beneath the folder that the root's `.git`
// leads to (a link, or a worktree's `.git` file naming its "gitdir:") when that
// lies in the project.
std::optional<std::string> protectedPathReason(const std::string& root, std::string_view rel);

}  // namespace kest::agent
