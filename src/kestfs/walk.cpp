/*
 * Lists folders and walks trees through open descriptors, keeping an explicit stack instead of
 * recursing. Walk reads a folder's names in full through readNames and ForEachEntry, sorts them,
 * then examines them one at a time against that folder's descriptor. A folder to be entered
 * becomes a new Frame on the stack, so its contents come before its remaining siblings. Errors go
 * to the failed callback, whose answer decides whether the walk goes on.
 */
#include "kestfs/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/paths.h"
#include "base/unique_fd.h"

namespace kest::kestfs {

Status ForEachEntry(int dirFd, std::string_view pathForErrors,
                    const std::function<bool(std::string_view name, unsigned char type)>& fn) {
  // closedir closes the descriptor its stream was made from, so the stream gets a copy and dirFd
  // stays with the caller.
  int own = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return Fail(OSError("open", pathForErrors, errno));
  DIR* d = ::fdopendir(own);
  if (d == nullptr) {
    const int err = errno;
    ::close(own);
    return Fail(OSError("open", pathForErrors, err));
  }
  // The copy shares its offset with dirFd, which may have been read before.
  ::rewinddir(d);
  for (;;) {
    // readdir returns null both at the end and on error; only errno tells them apart, and fn or
    // fstatat may have changed it since the last round.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      const int err = errno;
      ::closedir(d);
      if (err != 0) return Fail(OSError("readdirent", pathForErrors, err));
      return {};
    }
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
  return {};
}

namespace {

struct Frame {
  UniqueFd fd;
  std::string rel;
  std::vector<std::string> names;
  std::size_t next = 0;
};

// The names in the folder, sorted by bytes.
Status readNames(int fd, std::string_view path, std::vector<std::string>* names) {
  auto listed = ForEachEntry(fd, path, [&](std::string_view name, unsigned char) {
    // The view points into the directory stream's entry, which the next readdir may overwrite, so
    // the name is copied.
    names->emplace_back(name);
    return true;
  });
  std::sort(names->begin(), names->end());
  return listed;
}

std::string pathOf(std::string_view rootPath, const std::string& rel) {
  if (rel.empty()) return std::string(rootPath);
  return rootPath.empty() ? rel : JoinPath(rootPath, rel);
}

}  // namespace

bool Walk(int rootFd, const std::function<WalkStep(const WalkEntry&)>& fn) {
  return Walk(rootFd, "", fn, [](const std::string&, const Error&) { return WalkStep::Continue; });
}

bool Walk(int rootFd, std::string_view rootPath, const std::function<WalkStep(const WalkEntry&)>& fn,
          const WalkFailureFn& failed) {
  std::vector<Frame> stack;
  {
    Frame root;
    root.fd.reset(::fcntl(rootFd, F_DUPFD_CLOEXEC, 0));
    if (!root.fd.valid()) return failed("", OSError("open", rootPath, errno)) != WalkStep::Stop;
    if (auto s = readNames(root.fd.get(), rootPath, &root.names); !s) return failed("", s.error()) != WalkStep::Stop;
    stack.push_back(std::move(root));
  }
  std::string rel;
  while (!stack.empty()) {
    // Taken afresh each round, since pushing or popping a frame can leave the reference dangling.
    Frame& top = stack.back();
    if (top.next == top.names.size()) {
      stack.pop_back();
      continue;
    }
    const std::string& name = top.names[top.next++];
    rel = top.rel.empty() ? name : top.rel + "/" + name;
    struct stat st;
    if (::fstatat(top.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      if (failed(rel, OSError("lstat", pathOf(rootPath, rel), errno)) == WalkStep::Stop) return false;
      continue;
    }
    const WalkStep step = fn(WalkEntry{top.fd.get(), name, rel, st});
    if (step == WalkStep::Stop) return false;
    if (step == WalkStep::SkipDir || !S_ISDIR(st.st_mode)) continue;
    Frame child;
    // O_NOFOLLOW makes this fail if the folder was replaced by a link after fstatat looked at it.
    child.fd.reset(::openat(top.fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child.fd.valid()) {
      if (errno == ENOENT) continue;
      if (failed(rel, OSError("open", pathOf(rootPath, rel), errno)) == WalkStep::Stop) return false;
      continue;
    }
    // A listing that broke off part way drops the child with the names it did get, so none of them
    // is visited.
    if (auto s = readNames(child.fd.get(), pathOf(rootPath, rel), &child.names); !s) {
      if (failed(rel, s.error()) == WalkStep::Stop) return false;
      continue;
    }
    child.rel = rel;
    stack.push_back(std::move(child));  // `top` is not used after this
  }
  return true;
}

}  // namespace kest::kestfs
