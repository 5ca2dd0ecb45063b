/*
 * Builds the names of the `.kest` folders and opens them in two steps, first the project folder
 * and then the relative path beneath its descriptor.
 */
#include "project/layout.h"

#include "base/paths.h"
#include "kestfs/beneath.h"

namespace kest::project {

std::string KestPath(std::string_view projectDir, std::string_view sub) {
  if (sub.empty()) return JoinPath(projectDir, kKestDir);
  return JoinPath(projectDir, kKestDir, sub);
}

std::string KestRel(std::string_view sub) {
  std::string rel(kKestDir);
  if (!sub.empty()) {
    rel += '/';
    rel += sub;
  }
  return rel;
}

Result<UniqueFd> OpenProject(const std::string& projectDir) {
  return kestfs::OpenDir(projectDir.empty() ? "." : projectDir);
}

Result<UniqueFd> OpenKest(const std::string& projectDir, std::string_view sub) {
  // This descriptor closes on return; the caller owns just the inner folder's. projectDir is
  // passed on for the error texts, while the lookup starts from the descriptor.
  auto project = OpenProject(projectDir);
  if (!project) return Fail(project.error());
  return kestfs::OpenDirBeneath(project->get(), KestRel(sub), projectDir);
}

Result<UniqueFd> MakeKest(const std::string& projectDir, std::string_view sub) {
  auto project = OpenProject(projectDir);
  if (!project) return Fail(project.error());
  return kestfs::MakePrivateDirBeneath(project->get(), KestRel(sub), projectDir);
}

}  // namespace kest::project
