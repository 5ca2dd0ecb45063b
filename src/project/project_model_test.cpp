#include "project/project_model.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/test_util.h"
#include "project/project_config.h"

namespace kest::project {
namespace {

TEST(ProjectModelTest, ThePinIsReadFromTheProject) {
  kest::testing::TempDir project;
  EXPECT_EQ(PinnedModel(project.path()), "");  // no .kest yet
  ASSERT_TRUE(writeKestProjectConfig(project.path(), kestProjectConfig{.Model = "  gpt-4.1 "}));
  // Given as stored: the resolution trims it and ignores a blank one.
  EXPECT_EQ(PinnedModel(project.path()), "  gpt-4.1 ");
  EXPECT_EQ(PinnedModel(""), "");  // no project
}

TEST(ProjectModelTest, PinningKeepsTheOtherSettings) {
  kest::testing::TempDir project;
  const kestProjectConfig before{.BaselinePassed = true, .BaselineCommand = "make test", .AutoShell = false};
  ASSERT_TRUE(writeKestProjectConfig(project.path(), before));
  ASSERT_TRUE(PinModel(project.path(), "o3"));
  kestProjectConfig want = before;
  want.Model = "o3";
  EXPECT_EQ(readKestProjectConfig(project.path()), want);
  EXPECT_EQ(PinnedModel(project.path()), "o3");

  // A .kest that is not a folder cannot take the pin.
  kest::testing::TempDir other;
  kest::testing::writeFile(other.file(".kest"), "");
  auto s = PinModel(other.path(), "o3");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message().rfind("saving project model: ", 0), 0u) << s.error().message();
}

}  // namespace
}  // namespace kest::project
