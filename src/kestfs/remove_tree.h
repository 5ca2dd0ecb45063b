// Removing whatever stands at a name in an open folder, a folder with everything it
// holds, without ever following a link: the way a restore clears the place of a
// file it puts back. Every folder is opened from its parent by descriptor
// (O_NOFOLLOW), so a link anywhere in the tree is removed as a link and nothing it
// points to is touched.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace kest::kestfs {

// How many folders of a tree being removed are open at once. A folder below that
// depth is moved up into the top folder being removed (under a name unused there)
// and removed from there, so a tree of any depth takes this many descriptors.
inline constexpr std::size_t kMaxRemoveLevels = 32;

// Removes name from the folder dirFd: a folder with all it holds, anything else (a
// file, a link, a FIFO) as itself. A name that is not there is no error. A folder
// in the tree that the current user owns but may not list or empty is given the
// owner's read, write and search permission first. pathForErrors names the entry
// at name; errors name the entry that failed below it ("remove <path>/sub/x:
// permission denied"), and what was removed before the failure stays removed.
Status RemoveTreeAt(int dirFd, std::string_view name, std::string_view pathForErrors);

}  // namespace kest::kestfs
