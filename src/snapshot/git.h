// Git snapshots: commits of the project's repository whose message's first line
// begins with "kest-snapshot:". Nothing makes them any more; they are listed and
// restored (libgit2).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/error.h"
#include "snapshot/snapshot.h"

namespace kest::snapshot {

// Opens libgit2 and readies it, once. Listing and restoring open it themselves;
// a command that must not find it missing half-way calls this before it starts.
// Error: "cannot load libgit2.so.…: …".
Status OpenGitLibrary();

// Up to n Git snapshots in log order from HEAD (topological, then by time). No
// repository, or a HEAD that cannot be resolved, gives none and no error; without
// libgit2 the error is "reading git snapshots: cannot load …".
Result<std::vector<Snapshot>> ListGitSnapshots(const std::string& projectDir, std::size_t n);

// Hard-resets the repository's working tree to the snapshot commit that text names
// (no other commit). Errors: "not a git repo: …", "resolving \"<text>\": …" (among
// them "no snapshot with prefix \"<text>\""), or the reset's.
Status RestoreGitSnapshot(const std::string& projectDir, const std::string& text);

}  // namespace kest::snapshot
