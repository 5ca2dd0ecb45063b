// Walking project folders without ever leaving them: entries are examined without
// following a link, and every folder is opened from its parent by descriptor
// (O_NOFOLLOW), so that no link in the tree leads a walk out of it. Each walker
// says what it passes over through its callback (the skip rule); the order and the
// limits below are the same for every caller.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kest::kestfs {

// Calls fn(name, type) for every entry of the open folder dirFd but "." and "..",
// in the order the file system lists them, from the start of the folder; dirFd
// stays open and its offset is not used. type is the entry's d_type; where the file
// system leaves that unknown, the entry is looked at without following a link (one
// that cannot be is passed over) and typed DT_DIR, DT_REG or DT_UNKNOWN. The
// listing stops when fn returns false. Errors read like "open <pathForErrors>: …"
// (the folder cannot be listed) or "readdirent <pathForErrors>: …" (reading it
// failed part way, after fn saw what came before).
Status ForEachEntry(int dirFd, std::string_view pathForErrors,
                    const std::function<bool(std::string_view name, unsigned char type)>& fn);

struct WalkEntry {
  int dirFd;               // the open folder that holds the entry
  std::string_view name;   // its name there
  const std::string& rel;  // its path from the root, with '/'
  const struct stat& st;   // its own status (a link is a link)
};

enum class WalkStep { Continue, SkipDir, Stop };

// Calls fn for every entry below the root folder rootFd (the root itself is passed
// over), depth first, the entries of each folder in byte order of their names. A
// folder is entered when fn returns Continue for it; entries that cannot be
// examined and folders that cannot be opened or read are passed over. One
// descriptor is open per level being walked, so their number grows with depth, not
// breadth. False when fn stopped the walk.
bool Walk(int rootFd, const std::function<WalkStep(const WalkEntry&)>& fn);

// What a walk could not reach: rel ("" for the root) is a folder it would have
// entered but cannot open or list, or an entry it cannot examine; error says why
// ("open <rootPath>/<rel>: too many open files"). An entry that vanished meanwhile
// is no such failure.
using WalkFailureFn = std::function<WalkStep(const std::string& rel, const Error& error)>;

// As Walk, but what cannot be reached is handed to failed instead of passed over
// in silence, so a caller that must see everything (a restore looking for new
// files) can tell that it did not. rootPath names the root in the errors. failed
// returns Stop to end the walk, or Continue to go on with the rest.
bool Walk(int rootFd, std::string_view rootPath, const std::function<WalkStep(const WalkEntry&)>& fn,
          const WalkFailureFn& failed);

}  // namespace kest::kestfs
