#include "autosync/discover.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

#include "autosync/sync.h"
#include "base/paths.h"
#include "base/text.h"

namespace kest::autosync {
namespace {

struct walkRoot {
  std::string path;
  std::string provider;
  TranscriptReader reader;
};

std::int64_t nanos(const struct timespec& ts) {
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool isTranscriptName(std::string_view name) {
  return name.size() >= 6 && EqualFoldASCII(name.substr(name.size() - 6), ".jsonl");
}

// One thing the walk of a root met, in walk order: a candidate transcript (a
// regular file named *.jsonl, with what lstat said about it), or an error that
// ends the root.
struct walkItem {
  bool isError = false;
  Error error{""};
  std::string path;
  bool haveStat = false;
  int statErrno = 0;
  struct stat st {};
};

// Walks one root depth first, entries of each directory in lexical (byte) order,
// following no symbolic link below the root. The root itself may be a link (a
// dotfiles setup). Directories are held open only while they are walked.
class treeWalker {
 public:
  explicit treeWalker(const std::string& root) : root_(root) {}
  ~treeWalker() { abandon(); }
  treeWalker(const treeWalker&) = delete;
  treeWalker& operator=(const treeWalker&) = delete;

  // The next item; false when the root is done.
  bool next(walkItem* item) {
    if (!started_) {
      started_ = true;
      int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) {
        int err = errno;
        // A missing root, or one that is not a folder, simply holds no history.
        if (err == ENOENT || err == ENOTDIR) return false;
        return fail(item, OSError("open", root_, err));
      }
      if (!push(fd, root_, item)) return true;
    }
    while (!stack_.empty()) {
      frame& top = stack_.back();
      if (top.index == top.entries.size()) {
        ::closedir(top.dir);
        stack_.pop_back();
        continue;
      }
      const entry& e = top.entries[top.index++];
      std::string path = top.path == "/" ? "/" + e.name : top.path + "/" + e.name;
      unsigned char type = e.type;
      bool haveStat = false;
      struct stat st;
      if (type == DT_UNKNOWN) {
        if (::fstatat(::dirfd(top.dir), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          int err = errno;
          if (err == ENOENT) continue;  // gone since it was listed
          return fail(item, OSError("lstat", path, err));
        }
        haveStat = true;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      if (type == DT_DIR) {
        int child = ::openat(::dirfd(top.dir), e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) {
          int err = errno;
          // Replaced by a symlink or removed since it was listed: nothing to walk.
          if (err == ELOOP || err == ENOTDIR || err == ENOENT) continue;
          return fail(item, OSError("open", path, err));
        }
        if (!push(child, std::move(path), item)) return true;
        continue;
      }
      // Symbolic links are neither followed nor collected, and only regular files
      // can be transcripts.
      if (type != DT_REG || !isTranscriptName(e.name)) continue;
      *item = walkItem{};
      item->path = std::move(path);
      item->haveStat = haveStat;
      if (haveStat) {
        item->st = st;
      } else if (::fstatat(::dirfd(top.dir), e.name.c_str(), &item->st, AT_SYMLINK_NOFOLLOW) == 0) {
        item->haveStat = true;
      } else {
        item->statErrno = errno;
      }
      return true;
    }
    return false;
  }

  // Ends the walk of this root early.
  void abandon() {
    for (frame& f : stack_) ::closedir(f.dir);
    stack_.clear();
    started_ = true;
  }

 private:
  struct entry {
    std::string name;
    unsigned char type;
  };
  struct frame {
    DIR* dir;
    std::string path;
    std::vector<entry> entries;
    std::size_t index = 0;
  };

  bool fail(walkItem* item, Error err) {
    abandon();
    *item = walkItem{};
    item->isError = true;
    item->error = std::move(err);
    return true;
  }

  // Lists the directory fd (taken over) and descends into it. False, with *item
  // set to the error, when it cannot be listed.
  bool push(int fd, std::string path, walkItem* item) {
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      int err = errno;
      ::close(fd);
      fail(item, OSError("open", path, err));
      return false;
    }
    frame f{dir, std::move(path), {}, 0};
    for (;;) {
      errno = 0;
      struct dirent* d = ::readdir(dir);
      if (d == nullptr) {
        if (errno != 0) {
          int err = errno;
          ::closedir(dir);
          fail(item, OSError("readdirent", f.path, err));
          return false;
        }
        break;
      }
      std::string_view name = d->d_name;
      if (name == "." || name == "..") continue;
      f.entries.push_back({std::string(name), d->d_type});
    }
    std::sort(f.entries.begin(), f.entries.end(), [](const entry& a, const entry& b) { return a.name < b.name; });
    stack_.push_back(std::move(f));
    return true;
  }

  std::string root_;
  bool started_ = false;
  std::vector<frame> stack_;
};

// Applies the items of each root in walk order: the transcript limit, errors that
// end a root, the size limit and files already taken from an earlier root.
class collector {
 public:
  collector(std::vector<sourceFile>& collected, Report& report) : collected_(collected), report_(report) {}

  void walk(const walkRoot& root) {
    treeWalker walker(root.path);
    walkItem item;
    while (walker.next(&item)) {
      if (!apply(root, item)) return;
    }
  }

 private:
  void warnWalk(const walkRoot& root, const Error& err) {
    report_.Warnings.push_back("discovering " + root.provider + " history: " + err.message());
  }

  // Applies one item; false when it ends the root.
  bool apply(const walkRoot& root, walkItem& it) {
    if (it.isError) {
      warnWalk(root, it.error);
      return false;
    }
    if (collected_.size() >= kMaxTranscripts) {
      report_.Warnings.push_back("local history contains more than " + std::to_string(kMaxTranscripts) +
                                 " transcript files; remaining files were skipped");
      return false;
    }
    if (!it.haveStat) {
      if (it.statErrno == ENOENT) return true;  // gone since it was listed
      warnWalk(root, OSError("lstat", it.path, it.statErrno));
      return false;
    }
    if (!S_ISREG(it.st.st_mode)) return true;
    if (it.st.st_size > kMaxTranscriptBytes) {
      report_.Warnings.push_back(root.provider + " history file exceeds the 256 MiB safety limit: " + it.path);
      return true;
    }
    if (!seen_.insert(it.path).second) return true;
    sourceFile f;
    f.Provider = root.provider;
    f.Size = static_cast<std::int64_t>(it.st.st_size);
    f.ModifiedNs = nanos(it.st.st_mtim);
    f.Reader = root.reader;
    f.Identity = FileIdentity{static_cast<std::uint64_t>(it.st.st_dev), static_cast<std::uint64_t>(it.st.st_ino),
                              f.Size, f.ModifiedNs, nanos(it.st.st_ctim)};
    f.Path = std::move(it.path);
    collected_.push_back(std::move(f));
    return true;
  }

  std::vector<sourceFile>& collected_;
  Report& report_;
  std::unordered_set<std::string> seen_;
};

std::vector<walkRoot> roots(const std::string& home) {
  std::vector<walkRoot> out;
  out.push_back({JoinPath(home, ".codex", "sessions"), "codex", parseCodex});
  out.push_back({JoinPath(home, ".claude", "projects"), "claude-code", parseClaude});
  out.push_back({JoinPath(home, ".qwen", "projects"), "qwen-code", parseQwen});
  for (const char* var : {"QWEN_HOME", "QWEN_RUNTIME_DIR"}) {
    const char* value = std::getenv(var);
    if (value == nullptr) continue;
    std::string_view dir = TrimSpace(value);
    if (dir.empty()) continue;
    out.push_back({JoinPath(dir, "projects"), "qwen-code", parseQwen});
  }
  return out;
}

}  // namespace

std::vector<sourceFile> discover(const std::string& home, Report& report) {
  std::vector<sourceFile> collected;
  collector c(collected, report);
  for (const walkRoot& root : roots(home)) c.walk(root);
  std::sort(collected.begin(), collected.end(), [](const sourceFile& a, const sourceFile& b) {
    if (a.ModifiedNs != b.ModifiedNs) return a.ModifiedNs < b.ModifiedNs;
    return a.Path < b.Path;
  });
  return collected;
}

}  // namespace kest::autosync
