/*
 * Checks the planned steps against small project trees built in temporary folders, then the file
 * helpers the planning rests on. No planned command is run, so none of the tools has to be
 * installed. The walk and read tests use real links, permissions and a FIFO.
 */
#include "verify/plan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "verify/project_files.h"
#include "verify/test_support.h"

namespace kest::verify {
namespace {

using testing::TempDir;
using testing::writeFile;

// Joins name and command, as in "vet: go vet ./...", so that one comparison covers both along with
// the order of the steps.
std::vector<std::string> commands(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& s : PlanSteps(dir)) out.push_back(s.name + ": " + s.command);
  return out;
}

TEST(PlanTest, StepsFromMarkers) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // path, content ("/" suffix: a folder)
    std::vector<std::string> want;
  };
  const std::vector<std::string> goBase = {"tidy: go mod tidy", "build: go build ./...", "vet: go vet ./..."};
  auto with = [](std::vector<std::string> v, std::string extra) {
    v.push_back(std::move(extra));
    return v;
  };
  // Several cases pair a marker with something that must not change the plan. In the walk case,
  // files in skipped folders and the near misses x_test.go.txt and X_TEST.GO leave the Go plan
  // without its test step.
  const std::vector<Case> cases = {
      {"no markers", {{"main.py", ""}, {"Makefile", "check:\n"}, {"index.html", ""}}, {}},
      {"go without tests", {{"go.mod", "module x\n"}, {"main.go", ""}}, goBase},
      {"go with a nested test",
       {{"go.mod", ""}, {"a/b/c/x_test.go", ""}},
       with(goBase, "test: go test ./...")},
      {"go.mod as a folder counts", {{"go.mod/", ""}}, goBase},
      {"go wins over package.json",
       {{"go.mod", ""}, {"package.json", R"({"scripts":{"build":"x","test":"y"}})"}},
       goBase},
      {"tests only where the walk must not look",
       {{"go.mod", ""},
        {"vendor/x_test.go", ""},
        {"node_modules/m/x_test.go", ""},
        {".git/x_test.go", ""},
        {"sub/.kest/x_test.go", ""},
        {"x_test.go.txt", ""},
        {"X_TEST.GO", ""}},
       goBase},
      {"cargo", {{"Cargo.toml", ""}, {"package.json", "{}"}}, {"build: cargo build", "test: cargo test"}},
      {"node with scripts",
       {{"package.json", R"({"scripts":{"build":"tsc","test":"jest"}})"}},
       {"install: npm install --silent", "build: npm run build", "test: npm test"}},
      {"node with node_modules and no scripts",
       {{"package.json", R"({"name":"x"})"}, {"node_modules/", ""}},
       {}},
      {"the quoted word anywhere counts",
       {{"package.json", R"({"dependencies":{"test":"1"}})"}, {"node_modules/", ""}},
       {"test: npm test"}},
      {"package.json as a folder has no scripts", {{"package.json/", ""}}, {"install: npm install --silent"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& [path, content] : c.files) {
      // The table has no other way to ask for an empty folder, which the node_modules and
      // marker-as-folder cases need.
      if (path.ends_with("/")) {
        std::filesystem::create_directories(dir.file(path));
      } else {
        // Paths such as a/b/c/x_test.go rely on writeFile to create the parent folders.
        writeFile(dir.file(path), content);
      }
    }
    EXPECT_EQ(commands(dir.path()), c.want) << c.name;
  }
}

TEST(PlanTest, TestFileWalk) {
  {
    // The skip names apply below the root only.
    TempDir dir;
    writeFile(dir.file("vendor/go.mod"), "");
    writeFile(dir.file("vendor/x_test.go"), "");
    // The same file gives both answers: found when vendor is itself the root, passed over when the
    // walk starts one level up.
    EXPECT_TRUE(HasGoTestFile(dir.file("vendor")));
    EXPECT_FALSE(HasGoTestFile(dir.path()));
  }
  {
    // Links are not followed, to folders or elsewhere.
    TempDir dir, outside;
    writeFile(outside.file("x_test.go"), "");
    writeFile(dir.file("go.mod"), "");
    ASSERT_EQ(::symlink(outside.path().c_str(), dir.file("linked").c_str()), 0);
    // The one test file lies behind the linked folder, so finding it would mean the walk had left
    // the project.
    EXPECT_FALSE(HasGoTestFile(dir.path()));
    // A link whose own name matches is a file name like any other.
    ASSERT_EQ(::symlink(outside.file("x_test.go").c_str(), dir.file("l_test.go").c_str()), 0);
    EXPECT_TRUE(HasGoTestFile(dir.path()));
  }
  {
    // An unreadable folder is passed over; the walk goes on elsewhere.
    TempDir dir;
    // This file is not a test file, so a true result can come only from the other branch, b/c.
    writeFile(dir.file("a/locked/x.go"), "");
    writeFile(dir.file("b/c/found_test.go"), "");
    ::chmod(dir.file("a/locked").c_str(), 0);
    EXPECT_TRUE(HasGoTestFile(dir.path()));
    ::chmod(dir.file("a/locked").c_str(), 0755);
  }
  // A missing root counts as having no test file rather than as an error.
  EXPECT_FALSE(HasGoTestFile("/nonexistent/kest-project"));
}

TEST(ProjectFilesTest, ReadsRegularFilesOnly) {
  TempDir dir;
  writeFile(dir.file("package.json"), "{}");
  EXPECT_EQ(ReadProjectFile(dir.file("package.json")).value(), "{}");
  // A FIFO under a marker's name must not block the reader.
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  // Opening a FIFO for reading normally waits for a writer, and there is none here, so a plain
  // open would hang the test.
  auto fifo = ReadProjectFile(dir.file("fifo"));
  ASSERT_FALSE(fifo);
  EXPECT_NE(fifo.error().message().find("not a regular file"), std::string::npos);
  EXPECT_FALSE(ReadProjectFile(dir.file("missing")));
  // A folder is refused as well, which is why a package.json that is a folder yields no scripts.
  EXPECT_FALSE(ReadProjectFile(dir.path()));
  writeFile(dir.file("big"), std::string(100, 'x'));
  // The size limit is inclusive: 100 bytes are refused at a limit of 99 and read at 100. A file
  // over the limit is an error, not a shortened text.
  EXPECT_FALSE(ReadProjectFile(dir.file("big"), 99));
  EXPECT_TRUE(ReadProjectFile(dir.file("big"), 100));
}

}  // namespace
}  // namespace kest::verify
