// Folders and files reached from an open folder one component at a time, never
// through a symbolic link: the way kest writes its project state under `.kest` and
// walks or restores project files, so that a link planted in the project (or
// shipped in a cloned `.kest`) cannot send a read or a write outside it.
//
// Paths given here are relative, with '/' between components; empty and "."
// components are passed over and ".." is refused. basePath names the starting
// folder in error texts only. Where the kernel has openat2, a folder that is there
// is opened in one call (RESOLVE_BENEATH with no links); else, and to make what is
// missing or say why it cannot be reached, one component at a time (O_NOFOLLOW).
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace kest::kestfs {

// Opens the folder at path itself, following links (a project root is the user's
// choice). Errors read like "open /x: no such file or directory".
Result<UniqueFd> OpenDir(const std::string& path);

// Opens the folder rel beneath baseFd. A symbolic link on the way fails with
// "open <path>: is a symbolic link" (code ELOOP), a file with "not a directory",
// a missing component with "no such file or directory".
Result<UniqueFd> OpenDirBeneath(int baseFd, std::string_view rel, std::string_view basePath);

// OpenDirBeneath that creates missing folders with mode (less the umask).
Result<UniqueFd> MakeDirBeneath(int baseFd, std::string_view rel, std::string_view basePath, mode_t mode);

// MakeDirBeneath for kest's own state (`.kest` and what it holds): missing folders
// are made 0700, and each folder on the way is set to 0700 again when the current
// user owns it and it has no sticky bit (a failure of that step is ignored). A
// symlinked `.kest` is refused like any other link on the way.
Result<UniqueFd> MakePrivateDirBeneath(int baseFd, std::string_view rel, std::string_view basePath);

// A regular file opened for reading from its folder without following a final link
// and without blocking (a FIFO without a writer would). The descriptor stays
// non-blocking, so a read that would wait (a regular-typed file under /proc or
// sysfs) fails at once with "resource temporarily unavailable" instead of hanging;
// it is close-on-exec, and st receives its status. A link fails with "open <path>:
// is a symbolic link", any other file that is not regular with "open <path>: not a
// regular file" (checked on the descriptor, so swapping the entry cannot race it).
Result<UniqueFd> OpenRegularAt(int dirFd, std::string_view name, std::string_view pathForErrors,
                               struct stat* st);

// Writes data as the whole content of name in dirFd (created 0600, truncated when
// present), never through a link at name; the mode is set to 0600 afterwards.
// pathForErrors names the file in errors ("open <path>: …", "write <path>: …").
Status WritePrivateAt(int dirFd, std::string_view name, std::string_view data, std::string_view pathForErrors);

}  // namespace kest::kestfs
