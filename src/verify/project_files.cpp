/*
 * Looks into a project folder through stat, a bounded read and a tree walk; the functions share no
 * state, and where ReadProjectFile hands an error on, PathExists and HasGoTestFile just answer
 * false.
 */
#include "verify/project_files.h"

#include <sys/stat.h>

#include <array>
#include <string>

#include "kestfs/beneath.h"
#include "kestfs/kestfs.h"
#include "kestfs/walk.h"

namespace kest::verify {

bool PathExists(const std::string& dir, std::string_view name) {
  // An empty dir means the current folder; joined plainly, "go.mod" would become "/go.mod".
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
  // The quotes keep build from matching inside "prebuild".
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
  // The length test comes first because for "a.go" the start, 4 - 8, would wrap round and make
  // substr throw.
  return name.size() >= kSuffix.size() && name.substr(name.size() - kSuffix.size()) == kSuffix;
}

}  // namespace

bool HasGoTestFile(const std::string& root) {
  auto dir = kestfs::OpenDir(root.empty() ? "." : root);
  if (!dir) return false;
  // The first find stops the walk.
  return !kestfs::Walk(dir->get(), [](const kestfs::WalkEntry& e) {
    // Folders are sorted out before the name test, so a folder called x_test.go is entered, not
    // counted as a find.
    if (S_ISDIR(e.st.st_mode)) return skippedFolder(e.name) ? kestfs::WalkStep::SkipDir : kestfs::WalkStep::Continue;
    return isGoTestName(e.name) ? kestfs::WalkStep::Stop : kestfs::WalkStep::Continue;
  });
}

}  // namespace kest::verify
