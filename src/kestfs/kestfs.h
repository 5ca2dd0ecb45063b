// Helpers for the files kest keeps for itself: directories only the user may use,
// whole files only the user may read, whole-buffer reads and writes on a
// descriptor, replacing a file by a rename, and the retry rule of exclusive-create
// lock loops. They keep no state, add no text to errors and retry nothing
// themselves beyond an interrupted system call.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace kest::kestfs {

// Creates dir and its missing parents with mode 0700; an existing directory is no
// error. The leaf is then set to 0700 again when the current user owns it and it has
// no sticky bit (never tightens /tmp or someone else's folder); a failure of that
// step is ignored.
Status MkdirPrivate(const std::string& dir);

// Writes data as the whole content of path (created 0600, truncated when present),
// in place, never through a final symlink. The mode is set to 0600 afterwards, also
// for a file that existed with other bits; a failure of that step is ignored.
Status WritePrivate(const std::string& path, std::string_view data);

// Writes all of data to fd, resuming after short writes and interrupted calls.
// Errors read like "write <pathForErrors>: no space left on device" ("write: …"
// when pathForErrors is empty).
Status WriteAll(int fd, std::string_view data, const std::string& pathForErrors);

// Appends what fd yields up to end of file to out, resuming after interrupted
// calls, but stops once out holds more than limit bytes (it reads at most
// limit + 1 of them), so a caller can tell "too large" by out's size. Errors read
// like "read <pathForErrors>: is a directory".
Status ReadAll(int fd, std::string* out, const std::string& pathForErrors,
               std::size_t limit = std::numeric_limits<std::size_t>::max());

// Opens path for reading without ever blocking on it (a FIFO without a writer
// would) and gives the descriptor only when it is a regular file, checked on the
// open descriptor so that swapping the path cannot race the check. A directory
// fails like a read of one ("read <path>: is a directory"), anything else that is
// not a regular file with "open <path>: not a regular file". The descriptor stays
// non-blocking (a read that would wait fails with "resource temporarily
// unavailable", never hangs) and is close-on-exec.
Result<UniqueFd> OpenRegular(const std::string& path);

// The whole content of the regular file at path, opened as OpenRegular does (so
// its errors are the same) and read as ReadAll does: it stops once it holds more
// than limit bytes, so a result longer than limit means the file is too large and
// the caller words that error its own way.
Result<std::string> ReadRegular(const std::string& path,
                                std::size_t limit = std::numeric_limits<std::size_t>::max());

// Moves tmp over dest so that readers see either the old or the new file. When the
// plain rename fails (a folder stands at dest, or the file system will not rename
// over a file), dest is moved to dest + asideSuffix for the moment of the move and
// removed afterwards, or put back when the move fails; whatever was left at the
// aside name (a file or an empty folder) is removed first. A dest that turns out
// to be missing is simply not moved aside. tmp is removed on every failure. The
// error is the file system's, without context ("rename <from> <to>: …").
Status ReplaceFile(const std::string& tmp, const std::string& dest, std::string_view asideSuffix);

// Forces dir to storage, so that a rename inside it survives a crash. File systems
// that cannot sync a directory (EINVAL, ENOTSUP, EROFS) are not an error.
Status SyncDir(const std::string& dir);

// True when the error's root is one of the Windows codes 5 (access denied), 32
// (sharing violation) or 33 (lock violation): a passing condition on which lock
// loops keep trying. False for every other error.
bool RetryExclusiveCreate(const Error& err);
bool RetryExclusiveCreate(const Status& status);

}  // namespace kest::kestfs
