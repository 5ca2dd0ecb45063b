// kest init, with and without --modernize, checked by the real tools a project
// uses: npm with esbuild builds an old React app (react, react-dom, esbuild and
// jsdom come from tests/modernize, installed by `make test`), jsdom renders the
// bundle, and Go gives a real build failure.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/test_util.h"
#include "e2e/project_run.h"

namespace kest::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Absolute, because kest runs with the test project as its folder. The installed node_modules and
// render.mjs are both reached through it.
const std::string kModernizeTools = std::string(KEST_SOURCE_DIR) + "/tests/modernize";

// Kept apart from kNext because init prints its modernize and build reports between the two, as
// the expected outputs below show.
const char kInitialized[] = "✓ Initialized Kest wiki in .kest/\n";
const char kNext[] = "  Next: run `kest` and ask the agent to explore the project\n";

// An old React app as create-react-app left many of them, built with esbuild.
const char kPackageJSON[] = R"({
  "name": "old-react-app",
  "version": "0.1.0",
  "private": true,
  "dependencies": {
    "react": "~18.2.0",
    "react-dom": "~18.2.0",
    "react-router-dom": "^5.3.0"
  },
  "scripts": {
    "build": "esbuild src/index.js --bundle --loader:.js=jsx --define:process.env.NODE_ENV=\\\"production\\\" --outfile=dist/bundle.js --log-level=warning"
  }
}
)";

// The container is written inside the call, which is the form that --force can rewrite.
// ForceHoldsBackWhereItCannotBeSure passes a variable instead.
const char kLegacyIndex[] = R"(import React from 'react';
import ReactDOM from 'react-dom';
import App from './App';

ReactDOM.render(
  <React.StrictMode>
    <App />
  </React.StrictMode>,
  document.getElementById('root')
);
)";

// react-router-dom is listed in kPackageJSON but is not among the packages in tests/modernize, so
// the bundle fails until this import is gone.
const char kRouterApp[] = R"(import React from 'react';
import { BrowserRouter, Route } from 'react-router-dom';

function App() {
  return (
    <BrowserRouter>
      <Route path="/" />
    </BrowserRouter>
  );
}

export default App;
)";

const char kAirbnbESLint[] = R"(module.exports = {
  extends: ['eslint:recommended', 'plugin:react/recommended', 'airbnb'],
};
)";

// Every file under dir (not entering .kest) with its bytes and mode.
std::map<std::string, std::string> tree(const std::string& dir) {
  // Keyed by relative path and sorted, so two snapshots compare equal whatever order the file
  // system lists its entries in.
  std::map<std::string, std::string> files;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), dir);
    // The paths are relative to dir, so only these top-level names match. A bare continue would
    // leave out the entry and still descend into it, hence the call that cancels the recursion.
    if (rel == ".kest" || rel == "node_modules" || rel == ".npm") {
      it.disable_recursion_pending();
      continue;
    }
    // lstat describes a link itself and not its target, so replacing a link by a folder changes
    // the entry.
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    // The mode carries the file type as well as the permissions. A regular file of mode 0640 gives
    // "33184:" and its bytes; folders and links give the number alone.
    std::string entry = std::to_string(st.st_mode);
    if (S_ISREG(st.st_mode)) entry += ":" + testing::readFile(it->path());
    files[rel] = entry;
  }
  return files;
}

// Each test gets a fresh temporary home with a project folder inside it, fills that folder, runs
// init there and compares the exact output, the config and the files left behind.
class InitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test tries to start an
    // empty path.
    ASSERT_FALSE(KestBinary().empty()) << "KEST_BINARY is not set (run through ctest)";
    fs::create_directories(project_);
  }

  // Puts the subcommand before the flags, so init({"--modernize"}) runs `kest init --modernize`.
  // flags is a copy, which leaves the caller's list as it was.
  ProcessResult init(std::vector<std::string> flags, const std::vector<std::string>& env = {}) {
    flags.insert(flags.begin(), "init");
    return KestIn(home_, project_, flags, {}, env);
  }

  std::string config() { return testing::readFile(project_ + "/.kest/config.json"); }

  // The old React app, its node_modules a link to the test-only npm folder.
  void writeReactApp() {
    if (!HaveProgram("npm") || !fs::exists(kModernizeTools + "/node_modules/esbuild")) {
      GTEST_SKIP() << "npm or tests/modernize/node_modules missing (make test installs them)";
    }
    testing::writeFile(project_ + "/package.json", kPackageJSON);
    testing::writeFile(project_ + "/src/index.js", kLegacyIndex);
    testing::writeFile(project_ + "/src/App.js", kRouterApp);
    testing::writeFile(project_ + "/.eslintrc.js", kAirbnbESLint);
    // Left empty on purpose: it is the folder that init recommends removing, or removes under
    // --force.
    fs::create_directories(project_ + "/src/assets");
    fs::create_directory_symlink(kModernizeTools + "/node_modules", project_ + "/node_modules");
    ::chmod((project_ + "/src/index.js").c_str(), 0640);
  }

  // Must stay declared before project_, whose initializer calls home_.file(). Members are
  // initialized in the order of their declaration.
  KestHome home_;
  std::string project_ = home_.file("project");
};

TEST_F(InitTest, StaticProjectThenAlreadyInitialized) {
  testing::writeFile(project_ + "/index.html", "<html></html>\n");
  ProcessResult r = init({});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string(kInitialized) + kNext);
  // No package.json or Go module means no build to run, so the baseline counts as passed and no
  // baseline_command is recorded.
  EXPECT_EQ(config(), R"({"baseline_passed":true})");
  EXPECT_TRUE(fs::is_directory(project_ + "/.kest/learnings"));

  // The existing .kest/ decides before any flag does: even --modernize --force changes nothing and
  // still exits with 0.
  for (auto flags : {std::vector<std::string>{}, std::vector<std::string>{"--modernize", "--force"}}) {
    ProcessResult again = init(flags);
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, "Already initialized — .kest/ exists.\n");
  }
}

// With --force the app is repaired: the render call moves to createRoot, the
// router import goes with its folders, the ESLint file that cannot load goes, the
// baseline passes through a real npm build, and the bundle renders in jsdom.
TEST_F(InitTest, ModernizeForceRepairsAnOldReactApp) {
  writeReactApp();
  ProcessResult r = init({"--modernize", "--force"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Exact equality also proves that no recommendation and no build failure was printed between
  // these lines.
  EXPECT_EQ(r.out, std::string(kInitialized) + "✓ Modernized project files for compatibility.\n" + kNext);
  EXPECT_EQ(config(), R"({"baseline_passed":true,"baseline_command":"npm run build"})");

  const std::string index = testing::readFile(project_ + "/src/index.js");
  EXPECT_THAT(index, HasSubstr("import ReactDOM from 'react-dom/client'"));
  EXPECT_THAT(index, HasSubstr("const root = ReactDOM.createRoot(document.getElementById('root'));\nroot.render(\n"
                               "  <React.StrictMode>\n    <App />\n  </React.StrictMode>)"));
  // writeReactApp set 0640 because a file created anew would usually come out as 0644, which would
  // hide a lost mode.
  struct stat st {};
  ASSERT_EQ(::stat((project_ + "/src/index.js").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // the rewrite kept the file's mode
  // kRouterApp is 207 bytes long, so 102 shows that the router elements went along with the import
  // line.
  EXPECT_EQ(testing::readFile(project_ + "/src/App.js").size(), 102u);
  EXPECT_FALSE(fs::exists(project_ + "/src/assets"));
  EXPECT_FALSE(fs::exists(project_ + "/.eslintrc.js"));
  EXPECT_TRUE(fs::is_symlink(project_ + "/node_modules"));

  // A bundle can build and still fail when it runs, so this executes it. The div comes from the
  // rewritten App.js, since kRouterApp has none.
  auto rendered = Capture({"node", kModernizeTools + "/render.mjs", project_ + "/dist/bundle.js"});
  ASSERT_TRUE(rendered);
  EXPECT_EQ(*rendered, "<div class=\"App\"></div>\n");
}

TEST_F(InitTest, ModernizeWithoutForceOnlyRecommends) {
  writeReactApp();
  // Taken after the fixture is written and before init runs, so any difference later is init's
  // doing.
  const auto before = tree(project_);
  ProcessResult r = init({"--modernize"});
  // A failing project build is a finding and not a failure of init, so the status stays 0.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string(kInitialized) +
                       "Modernize recommendations (use --force to apply):\n"
                       "  • src/index.js uses legacy ReactDOM.render() — update to createRoot() for React 18+\n"
                       "  • src/App.js imports uninstalled npm packages — install them or simplify imports\n"
                       "  • .eslintrc.js extends an uninstalled config — install it or remove the extends\n"
                       "  • src/assets is an empty directory — consider removing it\n"
                       "\n"
                       "Found pre-existing build issues in this project.\n"
                       "\n"
                       "  Error: ✘ [ERROR] Could not resolve \"react-router-dom\"\n"
                       "  Suggested fix: Fix the build error manually, then run kest init again\n"
                       "\n"
                       "Run `kest` and ask the agent to fix the build — it verifies fixes automatically.\n" +
                       kNext);
  EXPECT_EQ(config(), R"({"baseline_passed":false,"baseline_command":"npm run build"})");
  // Erasing "dist" drops only the folder's own entry. A file inside has its own key, such as
  // "dist/bundle.js", and would still fail the comparison.
  auto after = tree(project_);
  after.erase("dist");  // the failed build may leave its folder
  EXPECT_EQ(after, before);
}

// A render call whose container is a variable cannot be rewritten: force leaves
// the file alone and recommends instead. A project that has installed nothing
// yet says nothing about its imports: force only recommends for them too.
TEST_F(InitTest, ForceHoldsBackWhereItCannotBeSure) {
  // axios is declared but there is no node_modules folder, so a missing package says nothing about
  // the import. There is no build script either, so the expected output has no build section.
  testing::writeFile(project_ + "/package.json",
                     R"({"dependencies": {"react": "18.3.1", "react-dom": "18.3.1", "axios": "1.0.0"}})");
  const std::string index =
      "import React from 'react';\nimport ReactDOM from 'react-dom';\nimport App from './App';\n"
      "const container = document.getElementById('root');\nReactDOM.render(<App />, container);\n";
  testing::writeFile(project_ + "/src/index.js", index);
  testing::writeFile(project_ + "/src/App.js", "import axios from 'axios';\nexport default () => null;\n");
  testing::writeFile(project_ + "/.eslintrc.js", kAirbnbESLint);
  fs::create_directories(project_ + "/src/pages");
  // Following the src/routes link would lead to this empty folder. It must survive, which shows
  // that the search for empty folders stays out of links.
  fs::create_directories(project_ + "/elsewhere/keep");
  fs::create_directory_symlink(project_ + "/elsewhere", project_ + "/src/routes");  // a link, not a folder

  ProcessResult r = init({"--modernize", "--force"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Recommendations and the "Modernized" line appear together because force did apply one change,
  // the removal of src/pages. That folder is therefore missing from the list.
  EXPECT_EQ(r.out, std::string(kInitialized) +
                       "Modernize recommendations (use --force to apply):\n"
                       "  • src/index.js uses legacy ReactDOM.render() — update to createRoot() for React 18+\n"
                       "  • src/App.js imports uninstalled npm packages — install them or simplify imports\n"
                       "  • .eslintrc.js extends an uninstalled config — install it or remove the extends\n"
                       "✓ Modernized project files for compatibility.\n" +
                       kNext);
  EXPECT_EQ(testing::readFile(project_ + "/src/index.js"), index);
  EXPECT_THAT(testing::readFile(project_ + "/src/App.js"), HasSubstr("axios"));
  EXPECT_TRUE(fs::exists(project_ + "/.eslintrc.js"));
  EXPECT_FALSE(fs::exists(project_ + "/src/pages"));  // the empty folder did go
  EXPECT_TRUE(fs::is_symlink(project_ + "/src/routes"));
  EXPECT_TRUE(fs::exists(project_ + "/elsewhere/keep"));
}

// Failed builds name one line of their output and a suggestion for it.
TEST_F(InitTest, SuggestionsForFailedBuilds) {
  if (!HaveProgram("npm")) GTEST_SKIP() << "npm not installed";
  struct Case {
    std::string output;
    std::string error, fix;
  } cases[] = {
      {"Module not found: Error: Can't resolve 'axios' in '/app/src'\n",
       "Module not found: Error: Can't resolve 'axios' in '/app/src'", "npm install axios"},
      {"warning: slow\nfailed: can't resolve the entry\n", "> fake@1.0.0 build", "npm install <missing-package>"},
      {"Oops! Something went wrong: ESLint couldn't run.\nFailed to load config \"airbnb\" to extend from.\n",
       "> fake@1.0.0 build", "Delete .eslintrc.js (or .eslintrc.*) and run kest init again"},
      {"\x1b[31mbuild error\x1b[0m: bad input\n", "build error: bad input",
       "Fix the build error manually, then run kest init again"},
  };
  for (const Case& c : cases) {
    // Also removes the .kest/ of the previous case; with it in place init would only answer
    // "Already initialized".
    fs::remove_all(project_);
    fs::create_directories(project_ + "/node_modules");  // installed: no npm install
    // The script prints a variable from the environment and exits with 1. Passing the text that
    // way spares it from quoting for JSON and the shell.
    testing::writeFile(project_ + "/package.json", R"({"name": "fake", "version": "1.0.0", "scripts": {"build":
      "node -e \"process.stdout.write(process.env.FAKE_BUILD_OUTPUT); process.exit(1)\""}})");
    ProcessResult r = init({}, {"FAKE_BUILD_OUTPUT=" + c.output});
    ASSERT_EQ(r.status, 0) << r.err;
    // The line breaks around both texts make them match as whole lines, so a leftover escape code
    // or a longer quote fails.
    EXPECT_THAT(r.out, HasSubstr("\n  Error: " + c.error + "\n  Suggested fix: " + c.fix + "\n")) << c.output;
    EXPECT_EQ(config(), R"({"baseline_passed":false,"baseline_command":"npm run build"})");
  }
}

TEST_F(InitTest, GoModuleThatDoesNotBuild) {
  if (!HaveProgram("go")) GTEST_SKIP() << "go not installed";
  testing::writeFile(project_ + "/go.mod", "module example.com/broken\n\ngo 1.19\n");
  testing::writeFile(project_ + "/main.go", "package main\n\nfunc main() {\n\tx :=\n}\n");
  // Keeps Go off the network: no module downloads, and no fetching of another toolchain.
  ProcessResult r = init({}, {"GOPROXY=off", "GOFLAGS=-mod=mod", "GOTOOLCHAIN=local"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The match ends at "syntax error", so the compiler's wording after it is free to differ.
  EXPECT_THAT(r.out,
              HasSubstr("Found pre-existing build issues in this project.\n\n  Error: ./main.go:5:1: syntax error"));
  EXPECT_THAT(r.out, HasSubstr("  Suggested fix: Fix the build error manually, then run kest init again\n"));
  EXPECT_EQ(config(), R"({"baseline_passed":false,"baseline_command":"go build ./..."})");
}

}  // namespace
}  // namespace kest::e2e
