#include "agent/protected_paths.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

#include "agent/project_files.h"
#include "agent/tool_support.h"
#include "base/paths.h"
#include "base/text.h"
#include "kestfs/kestfs.h"
#include "pathutil/safe.h"
#include "project/layout.h"

namespace kest::agent {

namespace {

constexpr std::string_view kGitReason = "files in .git belong to git (use run_shell for git commands)";
constexpr std::string_view kRecordsReason =
    "kest keeps its records there (audit log, verification ledgers, contracts, project settings, rollback "
    "snapshots)";
// A worktree's `.git` file holds one short line.
constexpr std::size_t kGitFileBytes = 4096;

// The components of a project-relative path, lower-cased.
std::vector<std::string> lowerParts(std::string_view rel) {
  std::vector<std::string> parts;
  for (std::string& p : Split(ToLowerASCII(rel), "/")) {
    if (!p.empty() && p != ".") parts.push_back(std::move(p));
  }
  return parts;
}

bool inGitData(const std::vector<std::string>& parts) {
  return std::find(parts.begin(), parts.end(), ".git") != parts.end();
}

bool isKestRecord(const std::vector<std::string>& parts) {
  static const std::array<std::string, 5> kRecords = {
      ToLowerASCII(project::kAuditLog), ToLowerASCII(project::kConfigFile), ToLowerASCII(project::kRunsDir),
      ToLowerASCII(project::kContractsDir), ToLowerASCII(project::kSnapshotsDir)};
  return parts.size() >= 2 && parts[0] == ToLowerASCII(project::kKestDir) &&
         std::find(kRecords.begin(), kRecords.end(), parts[1]) != kRecords.end();
}

// The target of the link at path, or "" when path is no link.
std::string linkTarget(const std::string& path) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n > 0 && static_cast<size_t>(n) < sizeof buf ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// path (absolute) with its links resolved by the file system as far as it
// exists; a link to something missing is followed and the missing rest is kept as
// written, cleaned, since a folder made there later is what git would then use.
// Empty when a component cannot be examined.
std::string resolvedAsFarAsItExists(std::string path) {
  std::string rest;
  for (int links = 0;;) {
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      std::string out = real;
      ::free(real);
      return rest.empty() ? out : CleanPath(out + "/" + rest);
    }
    if (errno != ENOENT) return {};
    if (std::string target = linkTarget(path); !target.empty()) {
      if (++links > pathutil::kMaxLinks) return {};
      path = target.starts_with('/') ? target : DirName(path) + "/" + target;
      continue;
    }
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || path == "/") return {};
    rest = rest.empty() ? path.substr(slash + 1) : path.substr(slash + 1) + "/" + rest;
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
}

// The folder a `.git` file (prefix "gitdir: ") or a "commondir" file (no prefix)
// names, read as git reads it: the whole text without its trailing line ends,
// after the prefix; a relative path is taken from base. Empty when the file is
// not there or names nothing.
std::string pathInGitFile(const std::string& file, std::string_view prefix, const std::string& base) {
  Result<std::string> text = kestfs::ReadRegular(file, kGitFileBytes);
  if (!text || text->size() > kGitFileBytes) return {};
  std::string_view named(*text);
  while (named.ends_with('\n') || named.ends_with('\r')) named.remove_suffix(1);
  if (!named.starts_with(prefix)) return {};
  named.remove_prefix(prefix.size());
  if (named.empty()) return {};
  return resolvedAsFarAsItExists(named.starts_with('/') ? std::string(named) : base + "/" + std::string(named));
}

// The components, lower-cased, of the folders of git's data that lie in the
// project besides those named `.git`: the folder the root's `.git` leads to (a
// link's target, or the "gitdir:" of a worktree's `.git` file) and the common
// folder that a worktree's "commondir" names, where git keeps the configuration
// and the hooks. Each is resolved as git resolves it, through the file system,
// and compared with the project as the file system resolves it.
std::vector<std::vector<std::string>> linkedGitDirs(const std::string& root) {
  const std::string dotGit = JoinPath(root, ".git");
  struct stat st;
  if (::lstat(dotGit.c_str(), &st) != 0) return {};
  // A `.git` file names the folder; a folder, or a link to one (made yet or not),
  // is it.
  const bool isFile = ::stat(dotGit.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  const std::string gitDir = isFile ? pathInGitFile(dotGit, "gitdir: ", root) : resolvedAsFarAsItExists(dotGit);
  if (gitDir.empty()) return {};
  std::vector<std::vector<std::string>> dirs;
  for (const std::string& dir : {gitDir, pathInGitFile(JoinPath(gitDir, "commondir"), "", gitDir)}) {
    if (dir.empty()) continue;
    std::optional<std::string> rel = insideRoot(root, dir);
    if (!rel) continue;
    std::vector<std::string> parts = lowerParts(*rel);
    if (!parts.empty()) dirs.push_back(std::move(parts));
  }
  return dirs;
}

bool under(const std::vector<std::string>& parts, const std::vector<std::string>& dir) {
  return !dir.empty() && parts.size() >= dir.size() && std::equal(dir.begin(), dir.end(), parts.begin());
}

}  // namespace

std::optional<std::string> protectedPathReason(const std::string& root, std::string_view rel,
                                               std::optional<std::string_view> opened) {
  const std::string given = cleanRelPath(rel);
  std::vector<std::string> forms = {given};
  if (opened) forms.emplace_back(*opened);
  if (auto full = pathutil::SafeRel(root, given)) forms.push_back(*full);
  if (auto folder = pathutil::SafeRel(root, parentOf(given))) forms.push_back(*folder + "/" + baseOf(given));

  const std::vector<std::vector<std::string>> gitDirs = linkedGitDirs(root);
  for (const std::string& form : forms) {
    const std::vector<std::string> parts = lowerParts(form);
    const bool inLinkedGitDir =
        std::any_of(gitDirs.begin(), gitDirs.end(), [&](const auto& dir) { return under(parts, dir); });
    if (inGitData(parts) || inLinkedGitDir) return std::string(kGitReason);
    if (isKestRecord(parts)) return std::string(kRecordsReason);
  }
  return std::nullopt;
}

}  // namespace kest::agent
