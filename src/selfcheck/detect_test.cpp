/*
 * Tests project detection along with two neighbours, the build log filter and the check for the
 * old React render call. The detection and React tests are tables: each row lists the files of a
 * small project, makeFiles writes them into a temporary folder, and the answer is compared with
 * the row. describe turns a Plan into one string, so that a row can state kind, commands and their
 * order together. The Python test controls PATH as well, because that answer depends on the
 * installed programs.
 */
#include "selfcheck/detect.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "selfcheck/log_filter.h"
#include "selfcheck/react_check.h"
#include "verify/test_support.h"

namespace kest::selfcheck {
namespace {

using verify::testing::ScopedEnv;
using verify::testing::TempDir;
using verify::testing::writeFile;
using verify::testing::writeTool;

using Files = std::vector<std::pair<std::string, std::string>>;

// A path ending in "/" makes an empty folder, other paths a file with the given content. Rows need
// both, for instance to have node_modules present or a Makefile that is a folder.
void makeFiles(const TempDir& dir, const Files& files) {
  for (const auto& [path, content] : files) {
    if (path.ends_with("/")) {
      std::filesystem::create_directories(dir.file(path));
    } else {
      writeFile(dir.file(path), content);
    }
  }
}

// Gives "static" or "unknown" for plans without a build, else the command lines joined by " | ".
// For those two kinds the commands are not looked at.
std::string describe(const Plan& p) {
  if (p.kind == Kind::StaticWeb) return "static";
  if (p.kind == Kind::Unknown) return "unknown";
  std::string out;
  // The parentheses matter: without them the command would belong to the second branch only, and
  // out would stay empty.
  for (const auto& c : p.commands) out += (out.empty() ? "" : " | ") + c.Line();
  return out;
}

TEST(DetectTest, KindsAndCommands) {
  struct Case {
    const char* name;
    Files files;
    std::string want;
  };
  // Many rows hold two markers to pin which one wins, such as go.mod over package.json or
  // Cargo.toml over a Makefile. Others pin how file contents are read: "checkout:" is not the
  // target "check", an indented "check:" is one, and a test file under vendor does not add go
  // test.
  const std::vector<Case> cases = {
      {"go and package.json: go only",
       {{"go.mod", ""}, {"package.json", R"({"scripts":{"build":"x"}})"}},
       "go mod tidy | go build ./..."},
      {"go with a test file",
       {{"go.mod", ""}, {"pkg/a_test.go", ""}},
       "go mod tidy | go build ./... | go test ./..."},
      {"go whose only test file is in vendor",
       {{"go.mod", ""}, {"vendor/m/a_test.go", ""}},
       "go mod tidy | go build ./..."},
      {"cargo", {{"Cargo.toml", ""}, {"Makefile", "check:\n"}}, "cargo check"},
      {"build script, node_modules present",
       {{"package.json", R"({"scripts":{"build":"tsc"}})"}, {"node_modules/", ""}},
       "npm run build"},
      {"build script, no node_modules",
       {{"package.json", R"({"scripts":{"build":"tsc"}})"}},
       "npm install --silent | npm run build"},
      {"a dependency named build counts",
       {{"package.json", R"({"dependencies":{"build":"1"}})"}, {"node_modules/", ""}},
       "npm run build"},
      {"main names a missing file, app.js exists",
       {{"package.json", R"({"main":"gone.js"})"}, {"app.js", ""}},
       "node --check app.js"},
      {"main as written",
       {{"package.json", R"({"main":"lib/start.js"})"}, {"lib/start.js", ""}, {"index.js", ""}},
       "node --check lib/start.js"},
      {"a main that looks like an option stays a file",
       {{"package.json", R"({"main":"--require=x"})"}, {"--require=x", ""}},
       "node --check ./--require=x"},
      {"candidates in order",
       {{"package.json", "{}"}, {"main.js", ""}, {"index.js", ""}},
       "node --check index.js"},
      {"undecodable package.json still finds candidates",
       {{"package.json", "{"}, {"server.js", ""}},
       "node --check server.js"},
      {"package.json without build or entry is static", {{"package.json", "{}"}}, "static"},
      {"package.json wins over python and make",
       {{"package.json", "{}"}, {"requirements.txt", ""}},
       "static"},
      {"make check", {{"Makefile", "all: build\n\tcc x\n  check: deps\n"}}, "make check"},
      {"make build", {{"Makefile", "checkout:\n\tgit x\nbuild:\n"}}, "make build"},
      {"make without targets, index.html",
       {{"Makefile", "install:\ntest:\n"}, {"index.html", ""}},
       "unknown"},
      {"index.html", {{"index.html", ""}}, "static"},
      {"nothing", {{"README.md", ""}}, "unknown"},
      {"a Makefile folder has no targets", {{"Makefile/", ""}}, "unknown"},
  };
  for (const auto& c : cases) {
    // Each row gets its own folder, as a marker left by an earlier row could decide the next one.
    TempDir dir;
    makeFiles(dir, c.files);
    EXPECT_EQ(describe(Detect(dir.path())), c.want) << c.name;
  }
}

TEST(DetectTest, PythonFallsBackToPython3) {
  TempDir bin, dir;
  writeFile(dir.file("pyproject.toml"), "");
  ScopedEnv env;
  // With this one folder as the whole PATH, a Python installed on the machine cannot affect the
  // result.
  env.Set("PATH", bin.path());
  // Only python3 exists at this point, so the fallback applies.
  writeTool(bin.path(), "python3", "exit 0\n");
  EXPECT_EQ(describe(Detect(dir.path())), "python3 -m compileall -q .");
  // Now both exist and the plain name is preferred. The project is unchanged, so the difference
  // comes from PATH alone.
  writeTool(bin.path(), "python", "exit 0\n");
  EXPECT_EQ(describe(Detect(dir.path())), "python -m compileall -q .");
}

TEST(LogFilterTest, DropsWarningOnlyLines) {
  // Case does not matter: "WARNING" and "Warnings" lines go too. The count line "2 warnings, 1
  // error" is dropped although it names an error, while the two lines with "errors" stay. Kept
  // lines hold their order and line ends.
  EXPECT_EQ(FilterBuildOutput("$ go build ./...\n"
                              "warning: unused import\n"
                              "main.go:3: WARNING deprecated\n"
                              "2 warnings, 1 error\n"
                              "error: 2 warnings treated as errors\n"
                              "3 Warnings generated\n"
                              "no warnings or errors here\n"
                              "plain line\n"),
            "$ go build ./...\n"
            "error: 2 warnings treated as errors\n"
            "no warnings or errors here\n"
            "plain line\n");
  EXPECT_EQ(FilterBuildOutput(""), "");
}

// A project is reported only when its React version is 18 or later and a script directly in src
// uses the old call. Rows that expect false break one of these conditions.
TEST(ReactCheckTest, FindsTheLegacyRenderInReact18Projects) {
  struct Case {
    const char* name;
    Files files;
    bool found;
  };
  // Shared by most rows, so that a negative answer comes from the version or the file's place and
  // not from the script's text.
  const std::string legacy = "ReactDOM.render(<App />, root);";
  // Versions are recognised behind "^", "~" and ">= v". The version has to be a string: the bare
  // number 18 counts as undecodable. The call is found through ReactDOM as well as through
  // require('react-dom'), but .render on the result of createRoot does not count.
  const std::vector<Case> cases = {
      {"react 18 in dependencies",
       {{"package.json", R"({"dependencies":{"react":"^18.2.0"}})"}, {"src/index.js", legacy}},
       true},
      {"react 19 in devDependencies",
       {{"package.json", R"({"devDependencies":{"react":">= v19"}})"}, {"src/a.jsx", legacy}},
       true},
      {"an empty dependency falls back",
       {{"package.json", R"({"dependencies":{"react":""},"devDependencies":{"react":"~18"}})"},
        {"src/index.js", "require('react-dom').render(x)"}},
       true},
      {"react 17",
       {{"package.json", R"({"dependencies":{"react":"17.0.2"}})"}, {"src/index.js", legacy}},
       false},
      {"tsx is not examined",
       {{"package.json", R"({"dependencies":{"react":"18"}})"}, {"src/main.tsx", legacy}},
       false},
      {"nested folders are not examined",
       {{"package.json", R"({"dependencies":{"react":"18"}})"}, {"src/app/index.js", legacy}},
       false},
      {"a folder named like a script",
       {{"package.json", R"({"dependencies":{"react":"18"}})"}, {"src/x.js/", ""}},
       false},
      {"undecodable dependencies",
       {{"package.json", R"({"dependencies":{"react":18}})"}, {"src/index.js", legacy}},
       false},
      {"createRoot is fine",
       {{"package.json", R"({"dependencies":{"react":"18"}})"}, {"src/index.js", "createRoot(r).render(x)"}},
       false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    makeFiles(dir, c.files);
    // The row's name is printed on failure, since true or false alone would not tell which project
    // went wrong.
    EXPECT_EQ(FindsLegacyReactDOM(dir.path()), c.found) << c.name;
  }
}

}  // namespace
}  // namespace kest::selfcheck
