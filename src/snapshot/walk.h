// The project walk of snapshots: depth first, the entries of a folder in byte order
// of their names, never following a link, with every folder opened from its parent
// by descriptor (O_NOFOLLOW), so that no link in the tree leads the walk out of it.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>

namespace kest::snapshot {

struct WalkEntry {
  int dirFd;               // the open folder that holds the entry
  std::string_view name;   // its name there
  const std::string& rel;  // its path from the root, with '/'
  const struct stat& st;   // its own status (a link is a link)
};

enum class WalkStep { Continue, SkipDir, Stop };

// Calls fn for every entry below the root folder rootFd (the root itself is passed
// over). A folder is entered when fn returns Continue for it; entries that cannot
// be examined and folders that cannot be opened or read are passed over. False
// when fn stopped the walk.
bool Walk(int rootFd, const std::function<WalkStep(const WalkEntry&)>& fn);

}  // namespace kest::snapshot
