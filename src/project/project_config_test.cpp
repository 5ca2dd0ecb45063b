#include "project/project_config.h"

#include <filesystem>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "base/test_util.h"
#include "project/test_util.h"

namespace kest::project {
namespace {

namespace fs = std::filesystem;
using kest::testing::readFile;
using kest::testing::TempDir;
using kest::testing::writeFile;

using testing::modeOf;

class ProjectConfigTest : public testing::ProjectDirTest {};

TEST_F(ProjectConfigTest, KeepsOrderDropsUnknownKeysAndReplacesLinks) {
  fs::create_directories(at(".kest"));
  writeFile(at(".kest/config.json"),
            R"({"mystery":1,"model":"gpt-4.1","auto_shell":false,"onboarding_shown":true})");
  kestProjectConfig cfg = readKestProjectConfig(dir());
  EXPECT_EQ(cfg, (kestProjectConfig{false, "", true, false, "gpt-4.1"}));
  cfg.BaselinePassed = true;
  cfg.BaselineCommand = "go build ./... && go test ./...";
  ASSERT_TRUE(writeKestProjectConfig(dir(), cfg));
  EXPECT_EQ(readFile(at(".kest/config.json")),
            R"({"baseline_passed":true,"baseline_command":"go build ./... \u0026\u0026 go test ./...",)"
            R"("onboarding_shown":true,"auto_shell":false,"model":"gpt-4.1"})");
  EXPECT_EQ(modeOf(at(".kest/config.json")), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(readKestProjectConfig(dir()), cfg);

  // The zero record: written with only its one required key; read back from
  // anything that is not an object.
  ASSERT_TRUE(writeKestProjectConfig(dir(), kestProjectConfig{}));
  EXPECT_EQ(readFile(at(".kest/config.json")), R"({"baseline_passed":false})");
  for (const char* text : {"[1,2]", "42", "{\"model\":", "", "{\"model\":7,\"baseline_passed\":true}"}) {
    writeFile(at(".kest/config.json"), text);
    kestProjectConfig got = readKestProjectConfig(dir());
    EXPECT_EQ(got.Model, "") << text;
  }

  // A config.json that links out is replaced, and what it pointed at is untouched.
  writeFile(outside_.file("secret"), "outside");
  fs::remove(at(".kest/config.json"));
  fs::create_symlink(outside_.file("secret"), at(".kest/config.json"));
  EXPECT_EQ(readKestProjectConfig(dir()), kestProjectConfig{});  // not read through the link
  ASSERT_TRUE(writeKestProjectConfig(dir(), kestProjectConfig{.Model = "m"}));
  EXPECT_FALSE(fs::is_symlink(at(".kest/config.json")));
  EXPECT_EQ(readFile(outside_.file("secret")), "outside");
  EXPECT_EQ(readKestProjectConfig(dir()).Model, "m");
  EXPECT_EQ(std::distance(fs::directory_iterator(at(".kest")), fs::directory_iterator()), 1);  // no temp left

  // Missing project state: the zero record; the write makes .kest.
  TempDir fresh;
  EXPECT_EQ(readKestProjectConfig(fresh.path()), kestProjectConfig{});
  ASSERT_TRUE(writeKestProjectConfig(fresh.path(), kestProjectConfig{.Model = "x"}));
  EXPECT_EQ(modeOf(fresh.file(".kest")), fs::perms::owner_all);
}

}  // namespace
}  // namespace kest::project
