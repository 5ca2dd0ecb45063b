// The project's file tree as the model sees it (in the system prompt and from
// list_files), and the two name tests that every walk of the agent shares: which
// directories are never entered and which files are binary.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

namespace kest::agent {

// Calls fn(name, type) for every entry of the open directory dirfd but "." and
// "..", from the start of the directory; dirfd stays open. type is the entry's
// d_type; where the file system leaves that unknown, the entry is looked at
// without following a link (one that cannot be is passed over) and typed DT_DIR,
// DT_REG or DT_UNKNOWN. The listing stops when fn returns false. False when the
// directory cannot be read.
template <typename Fn>
bool forEachEntry(int dirfd, Fn&& fn) {
  int own = ::dup(dirfd);
  if (own < 0) return false;
  DIR* d = ::fdopendir(own);
  if (d == nullptr) {
    ::close(own);
    return false;
  }
  // The copy shares its offset with dirfd, which may have been read before.
  ::rewinddir(d);
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (!fn(name, type)) break;
  }
  ::closedir(d);
  return true;
}

// True for directory names that no walk of the agent enters: version control,
// build output, dependencies and kest's own state.
bool skipDir(std::string_view name);

// True when the lower-cased extension of the last path component (from its last
// ".") is one of the binary kinds the model has no use for reading.
bool isBinaryName(std::string_view name);

// The indented listing of dir: directories first, then files, each group in byte
// order of the name, two spaces per level, directories marked with a trailing "/".
// Skipped and dot directories and binary files are left out; symlinks are never
// followed and are listed like files. At most maxLines entries are listed, down
// to depth 5 (a directory at depth 5 is named, not opened); once the budget is
// spent, each directory that still has entries to list ends with its
// indentation and "...". Unreadable directories contribute nothing.
std::string ProjectTree(const std::string& dir, int maxLines);

}  // namespace kest::agent
