// The rename at the heart of every whole-file replacement, shared by ReplaceFile
// (paths) and PendingFile (a folder's descriptor).
#pragma once

#include <optional>
#include <string>

namespace kest::kestfs {

// Why renameOver failed: the system's errno, and whether it was moving the old file
// aside (rather than moving tmp into place) that failed.
struct RenameFailure {
  int err;
  bool movingAside;
};

// Renames tmp over dest, both relative to dirFd (or AT_FDCWD). When the plain
// rename fails and aside is not empty, dest is moved to aside for the moment of the
// move and removed afterwards, or put back when the move fails; whatever was left at
// aside (a file or an empty folder) is removed first, and a dest that turns out to
// be missing is simply not moved aside. tmp is left for the caller to remove.
std::optional<RenameFailure> renameOver(int dirFd, const std::string& tmp, const std::string& dest,
                                        const std::string& aside);

}  // namespace kest::kestfs
