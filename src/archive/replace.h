// Moving a finished temporary file over a file that readers may hold open.
#pragma once

#include <string>

#include "base/error.h"

namespace kest::archive {

// Renames tmp over dest. When the plain rename fails, dest is first moved to
// dest + ".bak", tmp renamed into place and the backup removed; if that second
// rename fails too the backup is moved back (kestfs::ReplaceFile). tmp is removed
// on every failure. The error is the file system's, without context; when dest
// cannot be looked up it is that look-up's error ("stat <dest>: …").
Status replaceFile(const std::string& tmp, const std::string& dest);

// Forces the directory holding path to storage, so a rename inside it survives a
// crash. File systems that cannot sync a directory are not an error.
Status syncParentDir(const std::string& path);

// The directory part of path ("." when it has none).
std::string parentDir(const std::string& path);

}  // namespace kest::archive
