// The pipeline end to end with real bash: build steps from fake tools that log
// their arguments, and CLI checks.
#include "verify/pipeline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "verify/test_support.h"

// POSIX leaves this declaration to the program; envWithBin walks the array up to its closing null
// pointer.
extern char** environ;

namespace kest::verify {
namespace {

using testing::processesWith;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;
using testing::writeLoggingTool;
using testing::writeTool;

// This process's environment with bin first on the PATH.
Env envWithBin(const std::string& bin) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    // The inherited PATH is dropped so that the entry added below is the sole one. With two, which
    // one wins would depend on the program reading them.
    if (entry.starts_with("PATH=")) continue;
    env.push_back(entry);
  }
  // The standard folders stay behind bin, so bash and its tools are still found while a fake go or
  // npm hides an installed one.
  env.push_back("PATH=" + bin + ":/usr/local/bin:/usr/bin:/bin");
  return env;
}

// With no exit given, a command must end with 0, as the "exit 1" case of CLIChecks shows.
Check cli(std::string command, std::optional<int> exit = std::nullopt, std::string contains = "") {
  Check c;
  c.Type = "cli";
  c.Command = std::move(command);
  c.ExpectExit = exit;
  c.ExpectContains = std::move(contains);
  return c;
}

// Turns a result into strings such as "vet failed", so one vector comparison covers which steps
// ran, their order and their outcome.
std::vector<std::string> names(const Result& r) {
  std::vector<std::string> out;
  for (const auto& s : r.Steps) out.push_back(s.Name + (s.Passed ? " ok" : " failed"));
  return out;
}

// The nested pkg/x_test.go is what adds the test step. The fake go and the check append to the
// same log, so its text proves the order across both phases.
TEST(PipelineTest, GoStepsInOrderThenChecks) {
  TempDir bin, dir;
  const std::string log = bin.file("log");
  writeLoggingTool(bin.path(), "go", log);
  writeFile(dir.file("go.mod"), "module x\n");
  writeFile(dir.file("pkg/x_test.go"), "");
  // An empty time-out is zero nanoseconds, which leaves the 300 s default in force.
  Result r = verify::Run(dir.path(), envWithBin(bin.path()), {cli("echo check >> '" + log + "'")}, {});
  EXPECT_TRUE(r.Passed) << Summary(r);
  EXPECT_EQ(names(r), (std::vector<std::string>{"tidy ok", "build ok", "vet ok", "test ok",
                                                "run: echo check >> '" + log + "' ok"}));
  EXPECT_EQ(readFile(log), "go mod tidy\ngo build ./...\ngo vet ./...\ngo test ./...\ncheck\n");
  EXPECT_EQ(r.Steps[0].Command, "go mod tidy");
}

// The fake go fails for vet alone. A test file is present and a check is given, so both would show
// up in the log if the run went on after the failure.
TEST(PipelineTest, FailingStepStopsTheRunBeforeAnyCheck) {
  TempDir bin, dir;
  const std::string log = bin.file("log");
  writeLoggingTool(bin.path(), "go", log,
                   "if [ \"$1\" = vet ]; then echo 'main.go:3: unreachable code'; exit 1; fi\n");
  writeFile(dir.file("go.mod"), "module x\n");
  writeFile(dir.file("x_test.go"), "");
  Result r = verify::Run(dir.path(), envWithBin(bin.path()), {cli("echo check >> '" + log + "'")}, {});
  EXPECT_FALSE(r.Passed);
  EXPECT_EQ(names(r), (std::vector<std::string>{"tidy ok", "build ok", "vet failed"}));
  // The newline that echo wrote is gone from the end of the captured output.
  EXPECT_EQ(r.Steps[2].Output, "main.go:3: unreachable code");
  EXPECT_EQ(readFile(log), "go mod tidy\ngo build ./...\ngo vet ./...\n");
  // In the summary the output of a failed step is indented by four spaces below its heading.
  EXPECT_NE(Summary(r).find("[FAIL] vet — go vet ./...\n    main.go:3: unreachable code\n"),
            std::string::npos);
}

// The folder has no node_modules, so install comes first; the two quoted script names then add
// build and test.
TEST(PipelineTest, NodeStepsFollowPackageJson) {
  TempDir bin, dir;
  const std::string log = bin.file("log");
  writeLoggingTool(bin.path(), "npm", log);
  writeFile(dir.file("package.json"), R"({"scripts":{"build":"tsc","test":"jest"}})");
  Result r = verify::Run(dir.path(), envWithBin(bin.path()), {}, {});
  EXPECT_TRUE(r.Passed);
  EXPECT_EQ(readFile(log), "npm install --silent\nnpm run build\nnpm test\n");
}

// Without a marker file the plan is empty, and no step means nothing failed.
TEST(PipelineTest, NoMarkersAndNoChecksPass) {
  TempDir dir;
  Result r = verify::Run(dir.path(), std::nullopt, {}, {});
  EXPECT_TRUE(r.Passed);
  EXPECT_TRUE(r.Steps.empty());
  EXPECT_EQ(Summary(r), "All verification steps passed.\n");
}

// The 1 s time-out becomes the limit of the build step. The size check below also shows that cargo
// test and the CLI check never ran.
TEST(PipelineTest, BuildStepPastTheTimeoutFails) {
  TempDir bin, dir;
  // With exec, sleep takes over the script's own process. Its unusual length lets the test look
  // for this very process afterwards, and other tests here use other lengths.
  writeTool(bin.path(), "cargo", "echo compiling\nexec sleep 297.7\n");
  writeFile(dir.file("Cargo.toml"), "");
  auto start = std::chrono::steady_clock::now();
  Result r = verify::Run(dir.path(), envWithBin(bin.path()), {cli("true")}, std::chrono::seconds(1));
  // A generous bound: far above the 1 s limit, far below the sleep, so a slow machine does not
  // fail the test but a missed time-out does.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_EQ(r.Steps.size(), 1u);
  EXPECT_FALSE(r.Passed);
  EXPECT_EQ(r.Steps[0].Output, "compiling\ntimeout after 1s");
  EXPECT_TRUE(testing::noProcessWith("sleep 297.7"));
}

TEST(PipelineTest, CLIChecks) {
  struct Case {
    Check check;
    bool passed;
    std::string name;
    std::string output;
  };
  // The cases share one run, so the failing ones also show that later checks still execute. In the
  // second, echo exits 0 where 2 is expected, and the reason comes before the command's output. An
  // empty output field means that the text is not compared exactly.
  const std::vector<Case> cases = {
      {cli("echo usage: app; exit 2", 2, "usage"), true, "run: echo usage: app; exit 2", "usage: app"},
      {cli("echo usage: app", 2, "usage"), false, "run: echo usage: app",
       "exit code 0 (expected 2)\nusage: app"},
      {cli("echo hi", std::nullopt, "bye"), false, "run: echo hi", "output does not contain \"bye\"\nhi"},
      {cli("echo out; echo err >&2"), true, "run: echo out; echo err >&2", ""},
      {cli("exit 1"), false, "run: exit 1", "exit code 1 (expected 0)\n"},
      {cli(" \t "), false, "cli check", "empty command"},
  };
  TempDir dir;
  Result r = verify::Run(dir.path(), std::nullopt,
                         [&] {
                           std::vector<Check> checks;
                           for (const auto& c : cases) checks.push_back(c.check);
                           return checks;
                         }(),
                         {});
  // Asserted before the loop, which indexes the steps by case number.
  ASSERT_EQ(r.Steps.size(), cases.size());
  EXPECT_FALSE(r.Passed);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Step& s = r.Steps[i];
    EXPECT_EQ(s.Passed, cases[i].passed) << i;
    EXPECT_EQ(s.Name, cases[i].name) << i;
    if (!cases[i].output.empty()) {
      EXPECT_EQ(s.Output, cases[i].output) << i;
    }
  }
  // Both streams reach the output, in the order they were read.
  EXPECT_NE(r.Steps[3].Output.find("out"), std::string::npos);
  EXPECT_NE(r.Steps[3].Output.find("err"), std::string::npos);
  // The blank command " \t " is reported as empty, not as the white space given.
  EXPECT_EQ(r.Steps[5].Command, "");
}

TEST(PipelineTest, CLICheckPastItsLimitFailsWhateverItExpects) {
  TempDir dir;
  // The killed command reports -1; expecting -1 must not turn the time-out into a pass.
  for (std::optional<int> expect : {std::optional<int>(), std::optional<int>(-1)}) {
    auto start = std::chrono::steady_clock::now();
    // One sleep runs in the background and one in the foreground, so ending the shell alone would
    // leave processes behind. The limit is min(1 s, 90 s) = 1 s.
    Result r = verify::Run(dir.path(), std::nullopt,
                           {cli("echo started; sleep 298.7 & sleep 299.7; echo never", expect)},
                           std::chrono::seconds(1));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    ASSERT_EQ(r.Steps.size(), 1u);
    EXPECT_FALSE(r.Passed);
    // The exact match also proves that "never" was not printed: the shell did not carry on once
    // its sleep was killed.
    EXPECT_EQ(r.Steps[0].Output, "started\ntimeout after 1s");
    EXPECT_GE(r.Steps[0].Duration, std::chrono::seconds(1));
    EXPECT_TRUE(testing::noProcessWith("sleep 298.7"));
    EXPECT_TRUE(testing::noProcessWith("sleep 299.7"));
  }
}

// The reverse of the test above: run keeps its 300 s and the cap is 1 s, so min(300 s, 1 s) ends
// the command after 1 s.
TEST(PipelineTest, CLICheckLimitIsCappedBelowTheRunTimeout) {
  TempDir dir;
  Limits limits = DefaultLimits({});
  limits.cliCap = std::chrono::seconds(1);
  Step s = RunCLICheck(dir.path(), std::nullopt, cli("sleep 296.7"), limits);
  EXPECT_FALSE(s.Passed);
  EXPECT_TRUE(s.Output.ends_with("timeout after 1s")) << s.Output;
}

// The working folder does not exist, so no marker is found and the check is the single step.
// Expecting -1 must not turn a failed start into a pass.
TEST(PipelineTest, CommandThatCannotStartFails) {
  Result r = verify::Run("/nonexistent/kest-project", std::nullopt, {cli("true", -1)}, {});
  ASSERT_EQ(r.Steps.size(), 1u);
  EXPECT_FALSE(r.Passed);
  EXPECT_NE(r.Steps[0].Output.find("start"), std::string::npos) << r.Steps[0].Output;
}

}  // namespace
}  // namespace kest::verify
