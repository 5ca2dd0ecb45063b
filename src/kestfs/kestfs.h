// Helpers for the files kest keeps for itself: directories only the user may use,
// whole files only the user may read, and the retry rule of exclusive-create lock
// loops. They keep no state, add no text to errors and retry nothing themselves.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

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

// True when the error's root is one of the Windows codes 5 (access denied), 32
// (sharing violation) or 33 (lock violation): a passing condition on which lock
// loops keep trying. False for every other error.
bool RetryExclusiveCreate(const Error& err);
bool RetryExclusiveCreate(const Status& status);

}  // namespace kest::kestfs
