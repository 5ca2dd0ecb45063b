/*
 * Feeds a project's pinned model into config's provider resolution, reading the pin afresh on each
 * call so that a newly written one counts at once.
 */
#include "cmd/project_model.h"

#include "cmd/version.h"
#include "project/project_config.h"

namespace kest::cmd {

namespace {

// The model projectDir pins; empty without a project or a pin.
std::string pinnedModel(const std::string& projectDir) {
  if (projectDir.empty()) return "";
  return project::readKestProjectConfig(projectDir).Model;
}

}  // namespace

std::pair<config::engineSettings, bool> resolveEngineSettingsForDir(const config::Config& cfg,
                                                                    const std::string& projectDir) {
  return config::resolveEngineSettings(cfg, pinnedModel(projectDir));
}

Result<std::shared_ptr<engine::Provider>> resolveEngineForDir(config::Config& cfg, const std::string& projectDir) {
  return config::resolveEngine(cfg, pinnedModel(projectDir), Version());
}

Status setProjectModel(const std::string& projectDir, const config::Config& cfg, std::string_view model) {
  auto [settings, configured] = resolveEngineSettingsForDir(cfg, projectDir);
  // Checked before anything is built or written: without a provider there is nothing to test the
  // model against.
  if (!configured) return Fail("no provider configured - run `kest config set` first");
  settings.Model = std::string(model);
  // The provider is built only to test the model and then dropped. Doing so before the write keeps
  // a rejected model out of the project's file.
  if (auto p = config::buildProvider(settings); !p) return Fail(p.error().Wrap("invalid model"));
  project::kestProjectConfig project = project::readKestProjectConfig(projectDir);
  // Only Model changes; whatever else was read goes back as it was.
  project.Model = std::string(model);
  if (auto s = project::writeKestProjectConfig(projectDir, project); !s) return Fail(s.error().Wrap("saving project model"));
  return {};
}

}  // namespace kest::cmd
