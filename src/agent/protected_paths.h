// Paths the file tools never write or delete, in any permission mode: git's own
// files, from which code runs at the next git command (its configuration, its
// hooks), and kest's records of what happened in the project (the audit log, the
// verification ledgers, the contracts and the project settings) and the rollback
// snapshots, whose manifests and copies decide what the user's rollback restores
// and deletes. The model keeps run_shell for git, which is asked for where commands
// are. The wiki and the learning documents under `.kest` stay writable.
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
// component named `.git` anywhere, or beneath a folder of git's that lies in the
// project under another name: the one the root's `.git` leads to (a link, or a
// worktree's `.git` file naming its "gitdir: ") and the common folder that one's
// "commondir" names, each resolved as git resolves it (a relative path from the
// root or from the git folder, then links through the file system).
//
// opened, when given, is the very path the tool will open or remove, relative to
// root as pathutil::SafeRel gives it: links resolved first and ".." applied after
// them, as the file system walks a path. That is judged too, so a name that
// cleans lexically to an ordinary file ("lnk/../config") but reaches git's data
// through a link ("lnk" -> ".git/hooks") is refused for what it reaches.
std::optional<std::string> protectedPathReason(const std::string& root, std::string_view rel,
                                               std::optional<std::string_view> opened = std::nullopt);

}  // namespace kest::agent
