// What the project package's tests share: a project folder with a folder beside
// it, and the permission bits of a path as they stand (links not followed).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/test_util.h"

namespace kest::project::testing {

inline std::filesystem::perms modeOf(const std::string& path) {
  return std::filesystem::symlink_status(path).permissions() & std::filesystem::perms::mask;
}

class ProjectDirTest : public ::testing::Test {
 protected:
  std::string at(const std::string& rel) const { return project_.file(rel); }
  std::string dir() const { return project_.path(); }

  kest::testing::TempDir project_;
  kest::testing::TempDir outside_;
};

}  // namespace kest::project::testing
