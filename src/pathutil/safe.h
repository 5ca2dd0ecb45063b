// The one gate through which a path that comes from the model becomes a path on
// disk. SafeJoin refuses absolute paths and paths that climb out with "..", then
// joins what remains under the project root with ScopedJoin, which resolves
// symbolic links as if the root were the file system's root, so the result never
// lies outside it. Pure functions of their arguments and of the file system at the
// moment of the call; any thread may call them.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kest::pathutil {

// The most links one join follows before it fails as a loop (Linux's own limit).
inline constexpr int kMaxLinks = 40;

// root joined with path, inside root, or one of:
//   absolute path not allowed: "<path>"   (a leading "/" or "\", or a drive: "C:/", "C:\")
//   path traversal not allowed: "<path>"  (a ".." component once cleaned)
//   path validation failed for "<path>": <cause>  (ScopedJoin failed)
// with the path quoted exactly as given. "\" counts as "/". An empty path gives the
// root itself.
Result<std::string> SafeJoin(std::string_view root, std::string_view path);

// SafeJoin's checks and resolution, giving the resolved path relative to root with
// "/" between components and no link, "." or ".." among them ("" for root
// itself): the path to open again beneath the root's descriptor
// (kestfs/beneath.h), so that a link swapped in after this call fails the open
// rather than sending it outside the root. Errors are SafeJoin's.
Result<std::string> SafeRel(std::string_view root, std::string_view path);

// root joined with path, walked component by component from root (which itself is
// taken as it is, never resolved): an existing symbolic link is replaced by its
// target, a relative one taken from the link's folder and an absolute one from the
// root again; ".." never climbs above the root; components that do not exist are
// kept as written. Fails when a component cannot be examined for a reason other
// than its absence, when more than kMaxLinks links are followed ("too many levels
// of symbolic links"), or when root or path holds a NUL byte.
Result<std::string> ScopedJoin(std::string_view root, std::string_view path);

// Nothing when path holds no NUL byte; else SafeJoin's refusal of it:
//   path validation failed for "<path>": path holds a NUL byte
// The system reads a path only up to its first NUL, so a check made on the whole
// text ("audit.jsonl\0" is no record's name) would not be a check of the file that
// is reached ("audit.jsonl"). A path from the model is refused this way before
// anything else looks at it.
Status RefuseNul(std::string_view path);

}  // namespace kest::pathutil
