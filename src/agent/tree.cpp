#include "agent/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <vector>

#include "base/text.h"
#include "base/unique_fd.h"
#include "display/sanitize.h"
#include "kestfs/walk.h"

namespace kest::agent {

bool skipDir(std::string_view name) {
  static constexpr std::array<std::string_view, 8> kSkipped = {".git",   "dist",      ".kest",       "build",
                                                               "vendor", ".wrangler", "__pycache__", "node_modules"};
  return std::find(kSkipped.begin(), kSkipped.end(), name) != kSkipped.end();
}

bool isBinaryName(std::string_view name) {
  static constexpr std::array<std::string_view, 19> kBinary = {
      ".db",  ".gz",  ".so",  ".exe", ".dll",  ".bin",  ".ico",   ".gif",   ".tar",   ".zip",
      ".ttf", ".jpg", ".png", ".pdf", ".jpeg", ".woff", ".dylib", ".woff2", ".sqlite"};
  size_t slash = name.find_last_of('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext = ToLowerASCII(name.substr(dot));
  return std::find(kBinary.begin(), kBinary.end(), ext) != kBinary.end();
}

namespace {

constexpr int kMaxDepth = 5;

// Reads a directory through a descriptor; subdirectories are opened relative to
// it without following links, so a link swapped in during the walk is not entered.
class treeWalker {
 public:
  treeWalker(int maxLines, std::string& out) : max_(maxLines), out_(out) {}

  void walk(UniqueFd dir, int depth, std::string& indent) {
    if (count_ >= max_) return;
    std::vector<std::string> dirs, files;
    if (!readEntries(dir.get(), dirs, files)) return;

    // Only the first (budget) names of each group can be listed, so only they
    // need to be in order: a folder of 100,000 files costs a selection, not a sort.
    size_t budget = static_cast<size_t>(max_ - count_);
    sortPrefix(dirs, budget);
    sortPrefix(files, budget);

    for (const std::string& name : dirs) {
      if (count_ >= max_) return ellipsis(indent);
      line(indent, name, "/");
      if (depth >= kMaxDepth) continue;
      UniqueFd sub(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
      if (!sub.valid()) continue;
      indent.append("  ");
      walk(std::move(sub), depth + 1, indent);
      indent.resize(indent.size() - 2);
    }
    for (const std::string& name : files) {
      if (count_ >= max_) return ellipsis(indent);
      line(indent, name, "");
    }
  }

 private:
  // False when the directory cannot be read. dirfd stays open.
  static bool readEntries(int dirfd, std::vector<std::string>& dirs, std::vector<std::string>& files) {
    return kestfs::ForEachEntry(dirfd, "", [&](std::string_view name, unsigned char type) {
      if (type == DT_DIR) {
        if (!skipDir(name) && !name.starts_with('.')) dirs.emplace_back(name);
      } else if (!isBinaryName(name)) {
        files.emplace_back(name);
      }
      return true;
    }).has_value();
  }

  static void sortPrefix(std::vector<std::string>& names, size_t n) {
    if (n >= names.size()) {
      std::sort(names.begin(), names.end());
    } else {
      std::partial_sort(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(n), names.end());
    }
  }

  // One line per entry: a name holding a line feed (or another control) is
  // written visibly, so it can never pass for further entries.
  void line(const std::string& indent, const std::string& name, std::string_view suffix) {
    out_.append(indent).append(display::ShowLine(name)).append(suffix).push_back('\n');
    ++count_;
  }

  void ellipsis(const std::string& indent) { out_.append(indent).append("...\n"); }

  int max_;
  int count_ = 0;
  std::string& out_;
};

}  // namespace

std::string ProjectTree(const std::string& dir, int maxLines) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return std::string();
  return ProjectTree(std::move(fd), maxLines);
}

std::string ProjectTree(UniqueFd dir, int maxLines) {
  std::string out;
  std::string indent;
  treeWalker(maxLines, out).walk(std::move(dir), 0, indent);
  return out;
}

}  // namespace kest::agent
