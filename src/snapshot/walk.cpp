/*
 * Walks a folder tree with an explicit stack of open folders rather than by recursion. The loop
 * takes the next name of the top frame, examines it and hands it to fn; a folder that fn lets in
 * is pushed, so its contents come before its remaining siblings. Each level being walked keeps its
 * own descriptor, against which names are resolved.
 */
#include "snapshot/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "base/unique_fd.h"

namespace kest::snapshot {
namespace {

struct Frame {
  UniqueFd fd;
  std::string rel;
  std::vector<std::string> names;
  std::size_t next = 0;
};

// The names in the folder, sorted by bytes; false when it cannot be read.
bool readNames(int fd, std::vector<std::string>* names) {
  // closedir also closes the descriptor its stream was made from, so the listing takes a duplicate
  // and the caller's fd stays open for fstatat and openat.
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return false;
  DIR* dir = ::fdopendir(dup);
  if (dir == nullptr) {
    ::close(dup);
    return false;
  }
  // A duplicate shares its offset with fd, which an earlier walk may have moved.
  ::rewinddir(dir);
  while (struct dirent* e = ::readdir(dir)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names->emplace_back(n);
  }
  ::closedir(dir);
  std::sort(names->begin(), names->end());
  return true;
}

}  // namespace

bool Walk(int rootFd, const std::function<WalkStep(const WalkEntry&)>& fn) {
  std::vector<Frame> stack;
  {
    Frame root;
    root.fd.reset(::fcntl(rootFd, F_DUPFD_CLOEXEC, 0));
    if (!root.fd.valid() || !readNames(root.fd.get(), &root.names)) return true;
    stack.push_back(std::move(root));
  }
  std::string rel;
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.names.size()) {
      stack.pop_back();
      continue;
    }
    const std::string& name = top.names[top.next++];
    // Below folder "a", name "b" gives "a/b". The next entry overwrites this string, so fn must
    // copy a path it keeps.
    rel = top.rel.empty() ? name : top.rel + "/" + name;
    struct stat st;
    if (::fstatat(top.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const WalkStep step = fn(WalkEntry{top.fd.get(), name, rel, st});
    if (step == WalkStep::Stop) return false;
    if (step == WalkStep::SkipDir || !S_ISDIR(st.st_mode)) continue;
    Frame child;
    child.fd.reset(::openat(top.fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child.fd.valid() || !readNames(child.fd.get(), &child.names)) continue;
    child.rel = rel;
    stack.push_back(std::move(child));  // `top` is not used after this
  }
  return true;
}

}  // namespace kest::snapshot
