/*
 * Tests the project repairs at two levels. The first group calls the detection and text functions
 * directly, with literal strings or a small project tree in a temporary folder. The
 * ModernizeProjectTest fixture builds a project on disk, runs modernizeProject and compares the
 * exact printed text as well as the files left behind. Several cases use symbolic links to pin
 * down which paths may be read and which may be changed.
 */
#include "selfcheck/modernize.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "base/test_util.h"
#include "display/style.h"

namespace kest::selfcheck {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

TEST(ModernizeTest, UpgradeToCreateRoot) {
  auto [upgraded, matched] = upgradeToCreateRoot(
      "import ReactDOM from \"react-dom\";\nReactDOM.render(\n  <App />,\n  document.getElementById('root')\n);\n");
  EXPECT_TRUE(matched);
  // The line break and indent before <App /> survive because the first group is copied untrimmed,
  // while those before the container are dropped. The double-quoted import comes out with single
  // quotes.
  EXPECT_EQ(upgraded,
            "import ReactDOM from 'react-dom/client';\n"
            "const root = ReactDOM.createRoot(document.getElementById('root'));\nroot.render(\n  <App />);\n");

  // A container held in a variable: rewriting only the import would leave a
  // render call that no longer exists, so nothing changes.
  const std::string variable = "import ReactDOM from 'react-dom';\nReactDOM.render(<App />, container);\n";
  // The pair is compared as a whole, so both the untouched text and the false flag are checked.
  EXPECT_EQ(upgradeToCreateRoot(variable), std::make_pair(variable, false));
  const std::string none = "import React from 'react';\n";
  EXPECT_EQ(upgradeToCreateRoot(none), std::make_pair(none, false));
}

TEST(ModernizeTest, VersionsAndPackageNames) {
  EXPECT_EQ(reactMajorVer("~18.2.0"), 18);
  EXPECT_EQ(reactMajorVer("^19.0.0-rc"), 19);
  EXPECT_EQ(reactMajorVer("17.0.2"), 17);
  EXPECT_EQ(reactMajorVer("latest"), 0);
  // With a range, the first number counts, not the upper bound.
  EXPECT_EQ(reactMajorVer(">=16 <18"), 16);
  EXPECT_EQ(npmPackageName("react-router-dom/server"), "react-router-dom");
  EXPECT_EQ(npmPackageName("@scope/pkg/deep/file"), "@scope/pkg");
  EXPECT_EQ(npmPackageName("@scope"), "@scope");
  EXPECT_EQ(npmPackageName("lodash"), "lodash");
}

TEST(ModernizeTest, ImportsAgainstTheProject) {
  testing::TempDir dir;
  const std::string& p = dir.path();
  // The scoped package lies one folder deeper, so looking it up needs both parts of "@scope/pkg".
  testing::writeFile(p + "/node_modules/axios/package.json", "{}");
  testing::writeFile(p + "/node_modules/@scope/pkg/package.json", "{}");
  testing::writeFile(p + "/node_modules/eslint-config-airbnb/index.js", "");
  testing::writeFile(p + "/src/components/Header.jsx", "");
  testing::writeFile(p + "/src/widgets/Panel/index.tsx", "");

  EXPECT_FALSE(hasUninstalledNPMDeps(p,
                                     "import a from 'axios';\nimport b from '@scope/pkg/x';\n"
                                     "import R from 'react';\nimport D from \"react-dom/client\";\n"
                                     "import H from './components/Header';\n"));
  // The line break between from and the name is deliberate: the pattern accepts any white space
  // there.
  EXPECT_TRUE(hasUninstalledNPMDeps(p, "import { x } from\n  'react-router-dom';"));
  EXPECT_TRUE(hasUninstalledNPMDeps(p, "import fs from 'fs';"));  // built-ins count as packages

  // Header is found by adding .jsx, while Panel is found as a folder.
  EXPECT_FALSE(hasBrokenImports(p, "import H from './components/Header';\nimport P from './widgets/Panel';\n"));
  EXPECT_TRUE(hasBrokenImports(p, "import M from './components/Missing';"));
  // This path climbs out of the project folder, and nothing is expected to exist there.
  EXPECT_TRUE(hasBrokenImports(p, "import U from '../../up/and/away';"));

  // 'eslint:recommended' is skipped and 'airbnb' is found as the eslint-config-airbnb folder
  // created above.
  EXPECT_FALSE(hasUninstalledExtends(p, "module.exports = { extends: ['eslint:recommended', 'airbnb'] };"));
  EXPECT_FALSE(hasUninstalledExtends(p, "module.exports = { extends: \"eslint-config-airbnb\" };"));
  // Only 'prettier' makes this true: the plugin entry is skipped. The list spans several lines, so
  // the pattern has to cross line breaks.
  EXPECT_TRUE(hasUninstalledExtends(p,
                                    "module.exports = {\n  extends: [\n    'plugin:react/recommended',\n"
                                    "    'prettier',\n  ],\n};"));
  EXPECT_FALSE(hasUninstalledExtends(p, "module.exports = { rules: {} };"));

  fs::create_directories(p + "/empty");
  testing::writeFile(p + "/file", "x");
  // The target is empty, so a true result for the link would mean that it had been followed.
  fs::create_directory_symlink(p + "/empty", p + "/link");
  EXPECT_TRUE(isDirEmpty(p + "/empty"));
  EXPECT_FALSE(isDirEmpty(p + "/src"));
  EXPECT_FALSE(isDirEmpty(p + "/file"));
  EXPECT_FALSE(isDirEmpty(p + "/link"));
  EXPECT_FALSE(isDirEmpty(p + "/missing"));
}

TEST(ModernizeTest, FixSuggestionsAndErrorLines) {
  // The first case also holds a quoted '/app/src', which must not be taken for the package. The
  // third mentions a failed resolve without any quoted name and so gets the placeholder.
  struct {
    const char* output;
    const char* fix;
  } cases[] = {
      {"Module not found: Error: Can't resolve 'axios' in '/app/src'", "npm install axios"},
      {"Module not found: Error: Can't resolve \"@mui/material/Button\"", "npm install @mui/material/Button"},
      {"Can't resolve the entry module", "npm install <missing-package>"},
      {"Oops! ESLint couldn't start: Failed to load config \"airbnb\"",
       "Delete .eslintrc.js (or .eslintrc.*) and run kest init again"},
      {"error TS2304: Cannot find name 'x'", "Fix the build error manually, then run kest init again"},
  };
  for (const auto& c : cases) EXPECT_EQ(buildFixSuggestion(c.output), c.fix) << c.output;

  // "> app build" is the first non-blank line after the echo, but a later line with "error" wins,
  // and of two such lines the first.
  EXPECT_EQ(baselineErrorLine("$ npm run build\n\n> app build\nsrc/x.js: ERROR bad\nerror two\n"),
            "src/x.js: ERROR bad");
  // The echo line contains "error" and must still be passed over, as must the line of blanks.
  EXPECT_EQ(baselineErrorLine("$ echo error\n  \nsomething failed\n"), "something failed");
  EXPECT_EQ(baselineErrorLine("$ go build ./...\n\n"), "$ go build ./...");
  // The colour codes and the title sequence, including its text "x", disappear, while the words
  // around them stay.
  EXPECT_EQ(baselineErrorLine("\x1b[31merror\x1b[0m: \x1b]0;x\x07red\n"), "error: red");
  EXPECT_EQ(baselineErrorLine(""), "");
}

class ModernizeProjectTest : public ::testing::Test {
 protected:
  // Without colour the styled headings come out as plain text, which the exact comparisons below
  // need.
  void SetUp() override { display::SetColorEnabled(false); }
  std::string run(bool force) {
    std::ostringstream out;
    modernizeProject(dir_.path(), force, out);
    return out.str();
  }
  void write(const std::string& rel, const std::string& text) { testing::writeFile(dir_.file(rel), text); }
  testing::TempDir dir_;
};

TEST_F(ModernizeProjectTest, NothingToDo) {
  write("package.json", R"({"dependencies": {"react": "17.0.2"}})");
  write("src/index.js", "ReactDOM.render(<App />, document.getElementById('root'));\n");  // fine in React 17
  // 17 is the highest major version for which the legacy call is left alone, so even force changes
  // nothing.
  EXPECT_EQ(run(true), "");
  EXPECT_EQ(run(false), "");
}

// devDependencies stand in when dependencies do not name React; a broken relative
// import is replaced by the stub App even before anything is installed.
TEST_F(ModernizeProjectTest, BrokenRelativeImportWithForce) {
  // The empty version under dependencies makes the lookup go on to devDependencies, which gives 18
  // and so enables the createRoot step.
  write("package.json", R"({"dependencies": {"react": ""}, "devDependencies": {"react": "^18.2.0"}})");
  write("src/index.js",
        "import ReactDOM from 'react-dom';\nReactDOM.render(<App />, document.getElementById('app'));\n");
  write("src/App.js", "import Nav from './Nav';\n");
  ::chmod(dir_.file("src/App.js").c_str(), 0604);
  // Two files are rewritten, yet the success line appears once.
  EXPECT_EQ(run(true), "✓ Modernized project files for compatibility.\n");
  EXPECT_EQ(testing::readFile(dir_.file("src/App.js")), kStubApp);
  EXPECT_THAT(testing::readFile(dir_.file("src/index.js")),
              HasSubstr("ReactDOM.createRoot(document.getElementById('app'))"));
  struct stat st {};
  ASSERT_EQ(::stat(dir_.file("src/App.js").c_str(), &st), 0);
  // 0604 is an unusual mode for a newly created file, so finding it here shows that it was carried
  // over from the old one.
  EXPECT_EQ(st.st_mode & 0777, 0604u);
  for (const auto& e : fs::directory_iterator(dir_.file("src"))) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();  // no temporary file left
  }
}

// A file that cannot be replaced (here a link) is recommended instead of being
// reported as modernized.
TEST_F(ModernizeProjectTest, FailedRewriteIsRecommended) {
  write("package.json", R"({"dependencies": {"react": "18.2.0"}})");
  write("elsewhere/index.js", "ReactDOM.render(<App />, document.getElementById('root'));\n");
  fs::create_directories(dir_.file("src"));
  fs::create_symlink(dir_.file("elsewhere/index.js"), dir_.file("src/index.js"));
  // The final path component is a link, which the read refuses, so there is no text to find
  // anything in.
  EXPECT_EQ(run(true), "");  // a linked index.js is not read at all
  fs::remove(dir_.file("src/index.js"));
  fs::remove_all(dir_.file("src"));
  fs::create_directory_symlink(dir_.file("elsewhere"), dir_.file("src"));  // src itself is a link
  // Here index.js is a regular file and can be read through the linked src, but the rewrite
  // refuses to pass that link. The finding is therefore printed although force is on.
  EXPECT_EQ(run(true),
            "Modernize recommendations (use --force to apply):\n"
            "  • src/index.js uses legacy ReactDOM.render() — update to createRoot() for React 18+\n");
  EXPECT_EQ(testing::readFile(dir_.file("elsewhere/index.js")),
            "ReactDOM.render(<App />, document.getElementById('root'));\n");
}

// An empty scaffold folder reached through a linked src is recommended, never
// removed where the link points.
TEST_F(ModernizeProjectTest, NoRemovalThroughALinkedSrc) {
  fs::create_directories(dir_.file("elsewhere/routes"));
  fs::create_directory_symlink(dir_.file("elsewhere"), dir_.file("src"));
  // The emptiness check reaches routes through the linked src, while the removal stops at the link
  // and falls back to the recommendation.
  EXPECT_EQ(run(true),
            "Modernize recommendations (use --force to apply):\n"
            "  • src/routes is an empty directory — consider removing it\n");
  EXPECT_TRUE(fs::is_directory(dir_.file("elsewhere/routes")));
  fs::remove(dir_.file("src"));
  fs::create_directories(dir_.file("src/routes"));
  // With a real src folder the same finding leads to removal, which shows that the link alone
  // prevented it before.
  EXPECT_EQ(run(true), "✓ Modernized project files for compatibility.\n");
  EXPECT_FALSE(fs::exists(dir_.file("src/routes")));
}

}  // namespace
}  // namespace kest::selfcheck
