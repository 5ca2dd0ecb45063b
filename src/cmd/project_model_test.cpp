/*
 * Checks where a project's pinned model ranks among its rivals, by laying one source after another
 * over the same cfg and pin.
 */
#include "cmd/project_model.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/test_util.h"
#include "project/project_config.h"
#include "config/overrides.h"
#include "config/test_provider_env.h"

namespace kest::cmd {
namespace {

class ProjectModelTest : public config::testing::ProviderEnvTest {};

TEST_F(ProjectModelTest, ThePinIsReadFromTheProject) {
  testing::TempDir project;
  ASSERT_TRUE(project::writeKestProjectConfig(project.path(), project::kestProjectConfig{.Model = "  gpt-4.1 "}));
  config::Config cfg;
  cfg.Engine = {"openai", "", "gpt-4o", "k"};

  // The pin was written with blanks around it and comes back trimmed.
  EXPECT_EQ(resolveEngineSettingsForDir(cfg, project.path()).first.Model, "gpt-4.1");
  EXPECT_EQ(resolveEngineSettingsForDir(cfg, "").first.Model, "gpt-4o");  // no project

  ::setenv("KEST_MODEL", "gpt-5", 1);
  EXPECT_EQ(resolveEngineSettingsForDir(cfg, project.path()).first.Model, "gpt-5");
  ::unsetenv("KEST_MODEL");
  // KEST_MODEL is already unset, so "o3" can only come from the override.
  config::setProviderOverrides({.model = "o3"});
  EXPECT_EQ(resolveEngineSettingsForDir(cfg, project.path()).first.Model, "o3");
  // Left in place, the override would outrank the file and hide the next check.
  config::setProviderOverrides({});

  // A pin of blanks alone counts as none, so cfg's model shows through.
  ASSERT_TRUE(project::writeKestProjectConfig(project.path(), project::kestProjectConfig{.Model = "   "}));
  EXPECT_EQ(resolveEngineSettingsForDir(cfg, project.path()).first.Model, "gpt-4o");

  // Nothing configured stays so, pin or not.
  EXPECT_FALSE(resolveEngineSettingsForDir(config::Config{}, project.path()).second);
}

}  // namespace
}  // namespace kest::cmd
