#include "verify/project_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include "kestfs/kestfs.h"

namespace kest::verify {

bool PathExists(const std::string& dir, std::string_view name) {
  std::string path = dir.empty() ? std::string(name) : dir + "/" + std::string(name);
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

kest::Result<std::string> ReadProjectFile(const std::string& path, std::size_t limit) {
  auto text = kestfs::ReadRegular(path, limit);
  if (!text) return Fail(text.error());
  if (text->size() > limit) return Fail(Error("read " + path + ": file too large"));
  return text;
}

bool ContainsQuoted(std::string_view text, std::string_view word) {
  std::string quoted;
  quoted.reserve(word.size() + 2);
  quoted += '"';
  quoted += word;
  quoted += '"';
  return text.find(quoted) != std::string_view::npos;
}

namespace {

bool skippedFolder(std::string_view name) {
  static constexpr std::array<std::string_view, 4> kSkip = {".git", "node_modules", "vendor", ".kest"};
  for (auto s : kSkip) {
    if (name == s) return true;
  }
  return false;
}

bool isGoTestName(std::string_view name) {
  constexpr std::string_view kSuffix = "_test.go";
  return name.size() >= kSuffix.size() && name.substr(name.size() - kSuffix.size()) == kSuffix;
}

// Walks the folder open on fd (taking ownership of it). Each level keeps one open
// descriptor while its subfolders are walked, so the descriptors in use grow with
// depth, not with breadth; a folder that cannot be opened is passed over.
bool walkForTest(int fd) {
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return false;
  }
  std::vector<std::string> subdirs;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    if (type == DT_DIR) {
      if (!skippedFolder(name)) subdirs.emplace_back(name);
      continue;
    }
    if (isGoTestName(name)) {
      ::closedir(d);
      return true;
    }
  }
  bool found = false;
  for (const auto& sub : subdirs) {
    int child = ::openat(::dirfd(d), sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) continue;
    if (walkForTest(child)) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace

bool HasGoTestFile(const std::string& root) {
  int fd = ::open(root.empty() ? "." : root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  return walkForTest(fd);
}

}  // namespace kest::verify
