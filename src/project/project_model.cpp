/*
 * Keeps the pinned model in the project's settings record.
 */
#include "project/project_model.h"

#include "project/project_config.h"

namespace kest::project {

std::string PinnedModel(const std::string& projectDir) {
  // Without this check an empty projectDir would read the current folder's settings.
  if (projectDir.empty()) return "";
  return readKestProjectConfig(projectDir).Model;
}

Status PinModel(const std::string& projectDir, std::string_view model) {
  // Read first, so the other settings survive the write.
  kestProjectConfig project = readKestProjectConfig(projectDir);
  project.Model = std::string(model);
  if (auto s = writeKestProjectConfig(projectDir, project); !s) return Fail(s.error().Wrap("saving project model"));
  return {};
}

}  // namespace kest::project
