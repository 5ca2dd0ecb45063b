#include "kestfs/remove_tree.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/paths.h"
#include "base/unique_fd.h"
#include "kestfs/walk.h"

namespace kest::kestfs {
namespace {

// One open folder of the tree being removed.
struct Level {
  UniqueFd fd;
  std::string name;  // its name in the level above (the top's: in the caller's folder)
  std::string path;  // for errors
  std::vector<std::string> names;
  std::size_t next = 0;
};

Status removeEntry(int dirFd, const std::string& name, const std::string& path, int flags) {
  if (::unlinkat(dirFd, name.c_str(), flags) != 0 && errno != ENOENT) return Fail(OSError("remove", path, errno));
  return {};
}

// Opens the folder name in parentFd (st is its status) to empty it. One that the
// current user owns is first given the owner's permissions, which a listing and
// the removals in it need; never through a link.
Result<UniqueFd> openToEmpty(int parentFd, const std::string& name, const struct stat& st, const std::string& path) {
  if (st.st_uid == ::geteuid() && (st.st_mode & 0700) != 0700) {
    (void)::fchmodat(parentFd, name.c_str(), (st.st_mode | 0700) & 07777, AT_SYMLINK_NOFOLLOW);
  }
  UniqueFd fd(::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return Fail(OSError("open", path, errno));
  return fd;
}

// Moves the folder name in fromFd into topFd under a name not in use there.
Status moveUp(int fromFd, const std::string& name, int topFd, const std::string& path, std::size_t& moved) {
  bool noReplace = true;
  for (;;) {
    const std::string to = ".kest-remove-" + std::to_string(moved++);
    const int rc = noReplace ? ::renameat2(fromFd, name.c_str(), topFd, to.c_str(), RENAME_NOREPLACE)
                             : ::renameat(fromFd, name.c_str(), topFd, to.c_str());
    if (rc == 0) return {};
    if (errno == EINVAL && noReplace) {
      noReplace = false;  // a file system without the flag: a plain rename fails on a non-empty folder or a file
      continue;
    }
    if (errno != EEXIST && errno != ENOTEMPTY && errno != ENOTDIR) return Fail(OSError("rename", path, errno));
  }
}

Status listInto(Level& level) {
  level.names.clear();
  level.next = 0;
  return ForEachEntry(level.fd.get(), level.path, [&](std::string_view name, unsigned char) {
    level.names.emplace_back(name);
    return true;
  });
}

}  // namespace

Status RemoveTreeAt(int dirFd, std::string_view name, std::string_view pathForErrors) {
  const std::string topName(name), topPath(pathForErrors);
  struct stat st;
  if (::fstatat(dirFd, topName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return Fail(OSError("remove", topPath, errno));
  }
  if (!S_ISDIR(st.st_mode)) return removeEntry(dirFd, topName, topPath, 0);

  std::vector<Level> levels;
  auto top = openToEmpty(dirFd, topName, st, topPath);
  if (!top) return Fail(top.error());
  levels.push_back(Level{std::move(*top), topName, topPath, {}, 0});
  std::size_t moved = 0;
  while (!levels.empty()) {
    Level& cur = levels.back();
    if (cur.next == cur.names.size()) {
      // Listed again once gone through: a folder is removed when a listing finds it
      // empty (the top also receives the folders moved up meanwhile).
      if (auto s = listInto(cur); !s) return s;
      if (cur.names.empty()) {
        const std::string done = cur.name, donePath = cur.path;
        levels.pop_back();
        const int parent = levels.empty() ? dirFd : levels.back().fd.get();
        if (auto s = removeEntry(parent, done, donePath, AT_REMOVEDIR); !s) return s;
        continue;
      }
    }
    const std::string entry = cur.names[cur.next++];
    const std::string path = JoinPath(cur.path, entry);
    struct stat est;
    if (::fstatat(cur.fd.get(), entry.c_str(), &est, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return Fail(OSError("remove", path, errno));
    }
    if (!S_ISDIR(est.st_mode)) {
      if (auto s = removeEntry(cur.fd.get(), entry, path, 0); !s) return s;
      continue;
    }
    if (levels.size() >= kMaxRemoveLevels) {
      if (auto s = moveUp(cur.fd.get(), entry, levels.front().fd.get(), path, moved); !s) return s;
      continue;
    }
    auto fd = openToEmpty(cur.fd.get(), entry, est, path);
    if (!fd) return Fail(fd.error());
    levels.push_back(Level{std::move(*fd), entry, path, {}, 0});  // `cur` is not used after this
  }
  return {};
}

}  // namespace kest::kestfs
