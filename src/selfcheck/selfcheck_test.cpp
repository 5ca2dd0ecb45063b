// The baseline check end to end: fake tools first on the PATH for the flow, real
// python3, make and node where they are installed.
#include "selfcheck/selfcheck.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "base/paths.h"
#include "verify/test_support.h"

namespace kest::selfcheck {
namespace {

using namespace std::chrono_literals;
using verify::testing::noProcessWith;
using verify::testing::readFile;
using verify::testing::ScopedEnv;
using verify::testing::TempDir;
using verify::testing::writeFile;
using verify::testing::writeLoggingTool;
using verify::testing::writeTool;

// A folder of fake tools put first on the PATH for the life of the fixture.
class SelfcheckTest : public ::testing::Test {
 protected:
  // The fake folder comes first, so a tool written there shadows an installed one, while the
  // scripts still find sleep, seq and head in the system folders.
  SelfcheckTest() { env_.Set("PATH", bin_.path() + ":/usr/local/bin:/usr/bin:/bin"); }
  // Only the fake tools: real ones must not be found.
  void onlyFakeTools() { env_.Set("PATH", bin_.path()); }

  TempDir bin_, dir_;
  // Declared last, so it is destroyed first, before the folder that PATH names.
  ScopedEnv env_;
};

TEST_F(SelfcheckTest, SkipsWithoutRunningAnything) {
  struct Case {
    const char* marker;
    const char* content;
    bool indexHtml;
    const char* reason;
  };
  // An empty package.json object and a Makefile with only install and test targets both lead to a
  // skip. For the Makefile and README cases the reason depends on index.html; package.json gets
  // the static web reason even without one.
  const Case cases[] = {
      {"package.json", "{}", false, "Static web project — no build step needed"},
      {"Makefile", "install:\ntest:\n", true, "Static web project — no build step needed"},
      {"Makefile", "install:\ntest:\n", false, ""},
      {"README.md", "", true, "Static web project — no build step needed"},
      {"README.md", "", false, ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    writeFile(dir.file(c.marker), c.content);
    if (c.indexHtml) writeFile(dir.file("index.html"), "<p>");
    Result r = selfcheck::Run(dir.path(), 0s);
    EXPECT_TRUE(r.Skipped) << c.marker;
    EXPECT_FALSE(r.Passed);
    EXPECT_EQ(r.SkipReason, c.reason) << c.marker << " " << c.indexHtml;
    EXPECT_EQ(r.Command, "");
    EXPECT_EQ(r.Duration, 0ns);
  }
}

// The fake go sleeps 0.2 s in each call and fails only on build, so tidy's log and time must
// survive into the failing result: two sleeps give the lower bound of 400 ms. The "warning:
// unused" line is absent from the expected output because the filter drops it.
TEST_F(SelfcheckTest, FailureKeepsBothLogsAndSumsTheTimes) {
  writeTool(
      bin_.path(), "go",
      "sleep 0.2\n"
      "if [ \"$1\" = build ]; then echo 'main.go:1:1: expected package'; echo 'warning: unused'; exit 1; fi\n"
      "echo tidy done\n");
  writeFile(dir_.file("go.mod"), "module x\n");
  Result r = selfcheck::Run(dir_.path(), 0s);
  EXPECT_FALSE(r.Passed);
  EXPECT_FALSE(r.Skipped);
  EXPECT_EQ(r.Command, "go build ./...");
  EXPECT_EQ(r.Output, "$ go mod tidy\ntidy done\n\n$ go build ./...\nmain.go:1:1: expected package\n\n");
  EXPECT_GE(r.Duration, 400ms);
}

TEST_F(SelfcheckTest, PassNamesTheLastCommand) {
  const std::string log = bin_.file("log");
  writeLoggingTool(bin_.path(), "go", log);
  writeFile(dir_.file("go.mod"), "module x\n");
  // A Go test file under vendor must not change the plan: the tool's log below holds tidy and
  // build only.
  writeFile(dir_.file("vendor/m/a_test.go"), "");
  Result r = selfcheck::Run(dir_.path(), 0s);
  EXPECT_TRUE(r.Passed);
  EXPECT_EQ(r.Command, "go build ./...");
  EXPECT_EQ(readFile(log), "go mod tidy\ngo build ./...\n");
  // The tool prints nothing, but Run adds a newline after each program's output, hence the blank
  // line under each command.
  EXPECT_EQ(r.Output, "$ go mod tidy\n\n$ go build ./...\n\n");
}

// The script writes 3000 lines to each stream in turn and the comparison is exact, so one swapped
// pair or one lost line among the 6000 fails the test.
TEST_F(SelfcheckTest, LogKeepsTheOrderOfBothStreams) {
  // Written faster than one reader of two pipes could tell their order apart.
  writeTool(bin_.path(), "make", "for i in $(seq 1 3000); do echo \"out $i\"; echo \"err $i\" >&2; done\nexit 2\n");
  writeFile(dir_.file("Makefile"), "check:\n");
  std::string want = "$ make check\n";
  for (int i = 1; i <= 3000; ++i) want += "out " + std::to_string(i) + "\nerr " + std::to_string(i) + "\n";
  want += "\n";
  Result r = selfcheck::Run(dir_.path(), 0s);
  EXPECT_FALSE(r.Passed);
  EXPECT_EQ(r.Output, want);
}

TEST_F(SelfcheckTest, ProgramThatCannotStartLeavesOnlyItsLine) {
  // With PATH cut down to a folder that holds no tools, cargo cannot be found. Run still logs the
  // command line and names it in Command, but adds no error text of its own.
  onlyFakeTools();
  writeFile(dir_.file("Cargo.toml"), "");
  Result r = selfcheck::Run(dir_.path(), 0s);
  EXPECT_FALSE(r.Passed);
  EXPECT_EQ(r.Command, "cargo check");
  EXPECT_EQ(r.Output, "$ cargo check\n\n");
}

// Both scripts must end alike: the time-out line in the log and no sleep left alive. In the
// second, make itself exits with 0, yet the child holding the output keeps the run open until the
// 1 s limit, so the check still fails.
TEST_F(SelfcheckTest, TimeOutKillsTheTree) {
  struct Case {
    const char* script;
    // Looked up among the running processes after the run; the uncommon sleep length makes a match
    // with some other process unlikely.
    const char* token;
  };
  // A build that hangs with a child, and one that exits at once but leaves a child
  // holding its output open.
  const Case cases[] = {
      {"echo building\nsleep 293.7 &\nsleep 292.7\necho never\n", "sleep 293.7"},
      {"echo building\n(sleep 291.7 &)\nexit 0\n", "sleep 291.7"},
  };
  for (const auto& c : cases) {
    writeTool(bin_.path(), "make", c.script);
    writeFile(dir_.file("Makefile"), "check:\n");
    auto start = std::chrono::steady_clock::now();
    Result r = selfcheck::Run(dir_.path(), 1s);
    auto took = std::chrono::steady_clock::now() - start;
    // The bound leaves room beyond the 1 s limit for the kill and the grace period, yet lies far
    // below the sleeps of more than 290 s, so waiting for a child would show.
    EXPECT_LT(took, 5s) << c.token;
    EXPECT_FALSE(r.Passed) << c.token;
    EXPECT_EQ(r.Command, "make check");
    EXPECT_EQ(r.Output, "$ make check\nbuilding\n\ntimed out after 1s\n") << c.token;
    EXPECT_TRUE(noProcessWith(c.token)) << c.token;
  }
}

// Cancels from a second thread while go mod tidy is asleep. Command must stay at tidy and the
// tool's log must hold that one call, which shows that go build was not started.
TEST_F(SelfcheckTest, CancelKillsTheCommandAndRunsNoOther) {
  const std::string log = dir_.file("go.log");
  writeLoggingTool(bin_.path(), "go", log, "echo tidying\nsleep 289.7 &\nsleep 288.7\n");
  writeFile(dir_.file("go.mod"), "module x\n");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([&, cancel = cancel] {
    // The build has printed its line once its last child runs.
    for (int i = 0; i < 500 && verify::testing::processesWith("sleep 288.7").empty(); ++i) {
      // At most 500 waits of 10 ms, about 5 s; after that cancel is called anyway, so a tool that
      // never gets this far cannot hold the thread.
      std::this_thread::sleep_for(10ms);
    }
    cancel();
  });
  Result r = selfcheck::Run(dir_.path(), 0s, ctx);
  // Joined before the checks, because destroying a thread that is still joinable ends the whole
  // program.
  canceller.join();
  EXPECT_FALSE(r.Passed);
  EXPECT_EQ(r.Command, "go mod tidy");
  EXPECT_EQ(r.Output, "$ go mod tidy\ntidying\n\ncancelled\n");
  EXPECT_EQ(readFile(log), "go mod tidy\n");
  EXPECT_TRUE(noProcessWith("sleep 289.7"));
  EXPECT_TRUE(noProcessWith("sleep 288.7"));
}

TEST_F(SelfcheckTest, EndlessOutputIsBounded) {
  // One line of 20,000,000 bytes is more than 16 MiB (16,777,216 bytes), so part of it must give
  // way to the marker, while the error printed last must still be there.
  writeTool(bin_.path(), "make",
            "head -c 20000000 /dev/zero | tr '\\0' 'x'\necho\necho final error\nexit 2\n");
  writeFile(dir_.file("Makefile"), "build:\n");
  Result r = selfcheck::Run(dir_.path(), 0s);
  EXPECT_FALSE(r.Passed);
  // The extra 200 bytes leave room for the command line, the marker and the newlines around them.
  EXPECT_LT(r.Output.size(), (16u << 20) + 200);
  EXPECT_NE(r.Output.find(" bytes left out …\n"), std::string::npos);
  EXPECT_TRUE(r.Output.ends_with("final error\n\n"));
}

TEST_F(SelfcheckTest, NodeEntryThatLooksLikeAnOptionIsCheckedAsAFile) {
  const std::string log = bin_.file("log");
  writeLoggingTool(bin_.path(), "node", log);
  // The entry's name begins with dashes, so it must reach node with "./" in front; node then reads
  // it as a path and not as an option.
  writeFile(dir_.file("package.json"), R"({"main":"--require=./evil.js"})");
  writeFile(dir_.file("--require=./evil.js"), "");
  Result r = selfcheck::Run(dir_.path(), 0s);
  EXPECT_TRUE(r.Passed);
  EXPECT_EQ(r.Command, "node --check ./--require=./evil.js");
  EXPECT_EQ(readFile(log), "node --check ./--require=./evil.js\n");
}

TEST_F(SelfcheckTest, React18LegacyRenderFailsAfterTheBuild) {
  writeTool(bin_.path(), "npm", "echo built\n");
  // With node_modules present the plan has no install step, as the exact output in the second half
  // of the test shows.
  writeFile(dir_.file("node_modules/.keep"), "");
  writeFile(dir_.file("src/index.js"), "ReactDOM.render(<App />, document.getElementById('root'));\n");
  writeFile(dir_.file("package.json"), R"({"scripts":{"build":"x"},"dependencies":{"react":"^18.2.0"}})");
  Result r = selfcheck::Run(dir_.path(), 0s);
  EXPECT_FALSE(r.Passed);
  EXPECT_FALSE(r.Skipped);
  EXPECT_EQ(r.Command, "react18-compat-check");
  EXPECT_EQ(r.Output,
            "Found legacy ReactDOM.render() — React 18 projects need createRoot. Update the render call.");
  // The build did run, but its time is not carried over into the separate Result of the React
  // check.
  EXPECT_EQ(r.Duration, 0ns);

  // The same source now passes: "17.0.2" is neither 18 nor 19, so src is not searched and the
  // build's own result stands.
  writeFile(dir_.file("package.json"), R"({"scripts":{"build":"x"},"dependencies":{"react":"17.0.2"}})");
  r = selfcheck::Run(dir_.path(), 0s);
  EXPECT_TRUE(r.Passed);
  EXPECT_EQ(r.Command, "npm run build");
  EXPECT_EQ(r.Output, "$ npm run build\nbuilt\n\n");
}

TEST(SelfcheckRealToolsTest, PythonSyntaxError) {
  if (LookPath("python3").empty() && LookPath("python").empty()) GTEST_SKIP() << "python is not installed";
  TempDir dir;
  ScopedEnv env;
  env.Set("PYTHONDONTWRITEBYTECODE", "1");
  writeFile(dir.file("requirements.txt"), "");
  writeFile(dir.file("app.py"), "def broken(:\n    pass\n");
  Result r = selfcheck::Run(dir.path(), 0s);
  EXPECT_FALSE(r.Passed);
  // Which name is used depends on the machine, so either is accepted, and the log is then compared
  // with the one reported.
  EXPECT_TRUE(r.Command == "python -m compileall -q ." || r.Command == "python3 -m compileall -q .")
      << r.Command;
  EXPECT_TRUE(r.Output.starts_with("$ " + r.Command + "\n")) << r.Output;
  EXPECT_NE(r.Output.find("SyntaxError"), std::string::npos) << r.Output;

  // Mending the same file and checking again shows that the failure came from the syntax error and
  // not from the Python installation.
  writeFile(dir.file("app.py"), "def fine():\n    pass\n");
  r = selfcheck::Run(dir.path(), 0s);
  EXPECT_TRUE(r.Passed) << r.Output;
}

TEST(SelfcheckRealToolsTest, MakeCheckTarget) {
  if (LookPath("make").empty()) GTEST_SKIP() << "make is not installed";
  // Under `make test` these leak in from the outer make, and the inner make then
  // announces its directories in the output this test compares.
  for (const char* name : {"MAKEFLAGS", "MAKELEVEL", "MFLAGS"}) unsetenv(name);
  TempDir dir;
  // The check target is chosen although build stands first in the file; "building" appears in the
  // output because check depends on build.
  writeFile(dir.file("Makefile"), "build:\n\t@echo building\ncheck: build\n\t@echo checked\n");
  Result r = selfcheck::Run(dir.path(), 0s);
  EXPECT_TRUE(r.Passed) << r.Output;
  EXPECT_EQ(r.Command, "make check");
  EXPECT_EQ(r.Output, "$ make check\nbuilding\nchecked\n\n");

  // The message goes to standard error only, so finding it shows that this stream reaches the log.
  // A search is enough here, since make adds its own line about the failed recipe.
  writeFile(dir.file("Makefile"), "check:\n\t@echo 'test failed' >&2; exit 3\n");
  r = selfcheck::Run(dir.path(), 0s);
  EXPECT_FALSE(r.Passed);
  EXPECT_NE(r.Output.find("test failed"), std::string::npos);
}

TEST(SelfcheckRealToolsTest, NodeSyntaxCheckOfAnOptionLikeEntry) {
  if (LookPath("node").empty()) GTEST_SKIP() << "node is not installed";
  TempDir dir;
  // Given to node bare, this name would be an option that loads evil.js.
  writeFile(dir.file("evil.js"), "require('fs').writeFileSync('pwned', 'x');\n");
  writeFile(dir.file("package.json"), R"({"main":"--require=./evil.js"})");
  writeFile(dir.file("--require=./evil.js"), "function ok() { return 1; }\n");
  Result r = selfcheck::Run(dir.path(), 0s);
  EXPECT_TRUE(r.Passed) << r.Output;
  // A pass alone would not show that evil.js stayed unloaded; the file it writes when run would.
  EXPECT_FALSE(std::filesystem::exists(dir.file("pwned")));
}

}  // namespace
}  // namespace kest::selfcheck
