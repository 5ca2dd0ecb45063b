#include "archive/replace.h"

#include <cerrno>
#include <sys/stat.h>

#include "kestfs/kestfs.h"

namespace kest::archive {

std::string parentDir(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  std::string dir = path.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

Status replaceFile(const std::string& tmp, const std::string& dest) {
  Status moved = kestfs::ReplaceFile(tmp, dest, ".bak");
  if (moved) return moved;
  // A destination that cannot even be looked up (a missing folder, no permission)
  // says more about the failure than the rename does.
  struct stat st;
  if (::stat(dest.c_str(), &st) != 0) return Fail(OSError("stat", dest, errno));
  return moved;
}

Status syncParentDir(const std::string& path) { return kestfs::SyncDir(parentDir(path)); }

}  // namespace kest::archive
