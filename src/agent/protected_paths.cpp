#include "agent/protected_paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <vector>

#include "agent/project_files.h"
#include "agent/tool_support.h"
#include "base/paths.h"
#include "base/text.h"
#include "pathutil/safe.h"
#include "project/layout.h"

namespace kest::agent {

namespace {

constexpr std::string_view kGitReason = "files in .git belong to git (use run_shell for git commands)";
constexpr std::string_view kRecordsReason =
    "kest keeps its records there (audit log, verification ledgers, contracts, project settings)";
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
  static const std::array<std::string, 4> kRecords = {
      ToLowerASCII(project::kAuditLog), ToLowerASCII(project::kConfigFile), ToLowerASCII(project::kRunsDir),
      ToLowerASCII(project::kContractsDir)};
  return parts.size() >= 2 && parts[0] == ToLowerASCII(project::kKestDir) &&
         std::find(kRecords.begin(), kRecords.end(), parts[1]) != kRecords.end();
}

// The components of the folder that the root's `.git` leads to when it is not a
// folder itself: a link's target, or the "gitdir:" of a worktree's `.git` file,
// when that lies in the project. Empty otherwise.
std::vector<std::string> linkedGitDir(const std::string& root) {
  struct stat st;
  if (::lstat(JoinPath(root, ".git").c_str(), &st) != 0) return {};
  std::string target;
  if (S_ISLNK(st.st_mode)) {
    target = ".git";
  } else if (S_ISREG(st.st_mode)) {
    auto text = readProjectFile(root, ".git", kGitFileBytes, ".git");
    if (!text) return {};
    std::string_view line(*text);
    line = line.substr(0, line.find('\n'));
    if (!line.starts_with("gitdir:")) return {};
    target = TrimSpace(line.substr(7));
    if (target.starts_with('/')) {
      std::optional<std::string> inside = insideRoot(root, target);
      if (!inside) return {};
      target = *inside;
    }
  } else {
    return {};
  }
  auto rel = pathutil::SafeRel(root, target);
  if (!rel) return {};
  return lowerParts(*rel);
}

bool under(const std::vector<std::string>& parts, const std::vector<std::string>& dir) {
  return !dir.empty() && parts.size() >= dir.size() && std::equal(dir.begin(), dir.end(), parts.begin());
}

}  // namespace

std::optional<std::string> protectedPathReason(const std::string& root, std::string_view rel) {
  const std::string given = cleanRelPath(rel);
  std::vector<std::string> forms = {given};
  if (auto full = pathutil::SafeRel(root, given)) forms.push_back(*full);
  if (auto folder = pathutil::SafeRel(root, parentOf(given))) forms.push_back(*folder + "/" + baseOf(given));

  const std::vector<std::string> gitDir = linkedGitDir(root);
  for (const std::string& form : forms) {
    const std::vector<std::string> parts = lowerParts(form);
    if (inGitData(parts) || under(parts, gitDir)) return std::string(kGitReason);
    if (isKestRecord(parts)) return std::string(kRecordsReason);
  }
  return std::nullopt;
}

}  // namespace kest::agent
