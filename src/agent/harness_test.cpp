// The agent's own verification before a run may finish, on real temp projects.
#include "agent/harness.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "agent/agent.h"
#include "agent/agent_test_peer.h"
#include "agent/tool_test_fixture.h"
#include "base/paths.h"
#include "base/test_util.h"
#include "shell/runner.h"

namespace kest::agent {
namespace {

using kest::testing::TempDir;
using kest::testing::writeFile;
using testing::RecordingSink;
using testing::Script;
using testing::ScriptedProvider;
using Kinds = std::vector<std::string>;

// A complete Go program for the tests that run the real go tool. flag.Parse handles --help itself,
// so the smoke run prints the usage and ends before reaching Println.
constexpr const char* kGoMain = "package main\n\nimport (\n\t\"flag\"\n\t\"fmt\"\n)\n\nfunc main() {\n\tflag.Parse()\n\tfmt.Println(\"hi\")\n}\n";

// Each case writes its files into a fresh folder, so a go.mod or main package from one case cannot
// decide the next. The link checks after the table need a setup of their own.
TEST(GoMainDirTest, FindsTheMainPackage) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::optional<std::string> want;
  };
  // The root wins over cmd: the second case holds both and expects ".". In the third, cmd/b is
  // written before cmd/a, yet the sorted listing makes a the answer. The fourth shows that under
  // cmd only the direct subfolders are searched, and only their own files: cmd/a/sub and tools are
  // ignored.
  const Case cases[] = {
      {"no go.mod", {{"main.go", "package main"}}, std::nullopt},
      {"main in the root", {{"go.mod", "module m"}, {"main.go", "package main"}, {"cmd/a/a.go", "package main"}}, "."},
      {"first cmd folder by name",
       {{"go.mod", "module m"}, {"lib.go", "package m"}, {"cmd/b/b.go", "package main"}, {"cmd/a/a.go", "package main"}},
       "./cmd/a"},
      {"test files and other folders do not count",
       {{"go.mod", "module m"}, {"main_test.go", "package main"}, {"cmd/a/a_test.go", "package main"},
        {"cmd/a/sub/x.go", "package main"}, {"cmd/b/b.go", "package b"}, {"tools/t.go", "package main"}},
       std::nullopt},
      {"no cmd folder", {{"go.mod", "module m"}, {"lib.go", "package m"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    TempDir d;
    for (const auto& [path, content] : c.files) writeFile(d.file(path), content);
    EXPECT_EQ(goMainDir(d.path()), c.want) << c.name;
  }

  // A link is not followed, neither for a folder under cmd nor for a source file.
  TempDir d, outside;
  // Without a go.mod the search would end at once, and the expected nullopt would say nothing
  // about links.
  writeFile(d.file("go.mod"), "module m");
  writeFile(outside.file("main.go"), "package main");
  std::filesystem::create_directories(d.file("cmd"));
  std::filesystem::create_directory_symlink(outside.path(), d.file("cmd/linked"));
  // The two links are stopped at different points. A folder link is not listed as a directory
  // under cmd, while a file link does appear among the root's names and is turned away only by
  // O_NOFOLLOW in readSource, which then returns an empty string.
  std::filesystem::create_symlink(outside.file("main.go"), d.file("main.go"));
  EXPECT_EQ(goMainDir(d.path()), std::nullopt);
}

TEST(SmokeChecksTest, PackageIsOneShellWord) {
  struct Case {
    std::string dir;
    std::string build;
  };
  // The first two names hold only unquoted characters and pass through unchanged; one other
  // character puts the whole word in single quotes. For it's, the quote is closed, an escaped ' is
  // added and the quote is reopened, giving './cmd/it'\''s' once the C++ escapes are read.
  const Case cases[] = {
      {".", "go build -o kest-smoke-bin.exe ."},
      {"./cmd/my-app_2.x", "go build -o kest-smoke-bin.exe ./cmd/my-app_2.x"},
      {"./cmd/my app", "go build -o kest-smoke-bin.exe './cmd/my app'"},
      {"./cmd/x;touch y", "go build -o kest-smoke-bin.exe './cmd/x;touch y'"},
      {"./cmd/it's", "go build -o kest-smoke-bin.exe './cmd/it'\\''s'"},
      {"./cmd/$(id)", "go build -o kest-smoke-bin.exe './cmd/$(id)'"},
  };
  for (const Case& c : cases) {
    std::vector<verify::Check> checks = smokeChecks(c.dir);
    // Fatal on a mismatch, because the lines below index both checks.
    ASSERT_EQ(checks.size(), 2u);
    EXPECT_EQ(checks[0].Command, c.build);
    EXPECT_EQ(checks[0].Type, "cli");
    EXPECT_FALSE(checks[0].ExpectExit);
    EXPECT_EQ(checks[1].Command, "./kest-smoke-bin.exe --help");
  }
}

class HarnessLoopTest : public testing::ScriptedLoopTest {
 protected:
  // Marking the agent dirty stands for unverified file changes. That is what makes Run refuse a
  // plain text answer, so no test here has to script a tool call first.
  HarnessLoopTest() {
    agent.Env = EnvInfo{"linux", "bash", false, "", "", "", ""};
    AgentTestPeer(agent).setDirty(true);  // as after a write_file
  }
  // Queues text answers without tool calls, each one an attempt to finish. They are numbered from
  // 1, so the final text of an Outcome tells which attempt ended the run.
  void answers(int n) {
    for (int i = 1; i <= n; ++i) provider->Add(Script::Text("finished " + std::to_string(i)));
  }
  // The details in the order they were emitted. A verification emits two events, the announcement
  // and then the summary, so back() is the latest summary.
  std::vector<std::string> verifyDetails() const {
    std::vector<std::string> out;
    for (const Event& e : sink.ofKind("verify")) out.push_back(e.Detail);
    return out;
  }
};

// Three attempts to finish: the first two are refused with a request to verify, the third makes
// the agent run its own verification. The project has no go.mod, so goMainDir finds nothing and no
// smoke checks are added.
TEST_F(HarnessLoopTest, TwoRefusalsThenItsOwnVerification) {
  answers(3);
  Outcome got = agent.Run(Context::Background(), "make it");
  EXPECT_EQ(got, (Outcome{true, "finished 3", ""}));
  // Each answer yields text, usage and turn. An info follows the two refused ones; the verify pair
  // and done follow the third.
  EXPECT_EQ(sink.kinds(), (Kinds{"text", "usage", "turn", "info", "text", "usage", "turn", "info", "text", "usage",
                                 "turn", "verify", "verify", "done"}));
  auto infos = sink.ofKind("info");
  EXPECT_EQ(infos[0].Text, "completion refused: unverified changes — requesting verification");
  EXPECT_EQ(infos[1].Text, infos[0].Text);
  EXPECT_EQ(verifyDetails(), (std::vector<std::string>{"running harness verification (build, vet, tests, smoke)...",
                                                       "All verification steps passed.\n"}));
  EXPECT_TRUE(sink.ofKind("verify")[1].OK);
  auto requests = provider->Requests();
  ASSERT_EQ(requests.size(), 3u);
  const std::string refusal =
      "You have file changes that have not passed verification. Do not summarize or claim completion. Run "
      "verify_app now with runtime checks that exercise the real artifact, and fix anything that fails.";
  EXPECT_EQ(requests[1].Messages.back(), engine::UserText(refusal));
  EXPECT_EQ(requests[2].Messages.back(), engine::UserText(refusal));
  // The passing verification cleared the flag, so the second run below has to set it again.
  EXPECT_FALSE(AgentTestPeer(agent).dirty());

  // The refusals are spent per run, not per agent: a new run with changes is
  // refused twice again.
  AgentTestPeer(agent).setDirty(true);
  answers(3);
  EXPECT_TRUE(agent.Run(Context::Background(), "again").OK);
  // Three requests per run. If the refusals carried over from the first run, the second would
  // verify after its first answer and the total would be 4.
  EXPECT_EQ(provider->Requests().size(), 6u);
}

TEST_F(HarnessLoopTest, FailingBuildGetsSixFixRounds) {
  if (LookPath("npm").empty()) GTEST_SKIP() << "npm is not installed";
  writeFile(dir.file("package.json"), R"({"name":"x","version":"1.0.0","scripts":{"build":"exit 1"}})");
  std::filesystem::create_directories(dir.file("node_modules"));
  // Two refused answers, one that leads to the first verification, and one for each of the six fix
  // rounds: 2 + 1 + 6 = 9.
  answers(9);
  Outcome got = agent.Run(Context::Background(), "make it");

  auto verifies = sink.ofKind("verify");
  ASSERT_EQ(verifies.size(), 14u);  // seven verifications
  const std::string summary = verifies.back().Detail;
  EXPECT_NE(summary.find("[FAIL] build — npm run build"), std::string::npos) << summary;
  EXPECT_FALSE(verifies.back().OK);
  EXPECT_EQ(got, (Outcome{false, "finished 9",
                          "Verification still failing after 6 fix rounds. Last results:\n" + summary}));

  std::vector<std::string> infos;
  for (const Event& e : sink.ofKind("info")) infos.push_back(e.Text);
  std::vector<std::string> want = {"completion refused: unverified changes — requesting verification",
                                   "completion refused: unverified changes — requesting verification"};
  // With the two refusals this makes eight infos. The seventh failed verification starts no
  // further round, so it adds none.
  for (int i = 1; i <= 6; ++i) want.push_back("verification failed — starting fix round " + std::to_string(i) + "/6");
  EXPECT_EQ(infos, want);

  auto requests = provider->Requests();
  ASSERT_EQ(requests.size(), 9u);
  // Requests 0 to 2 belong to the first three answers, so request 3 is the first one sent after a
  // failed verification and ends with its output.
  const engine::Message& fix = requests[3].Messages.back();
  EXPECT_EQ(fix.Role, "user");
  EXPECT_TRUE(fix.Text().starts_with("Verification of your changes FAILED. Real output below. Fix the code, then "
                                     "run verify_app until it passes.\n\n[FAIL] build"))
      << fix.Text();
  auto done = sink.ofKind("done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_FALSE(done[0].OK);
  // A failed verification leaves the changes marked as unverified, even though the run is over.
  EXPECT_TRUE(AgentTestPeer(agent).dirty());
}

// The root has no main package, so the search goes on to cmd/app. Both smoke commands run for
// real, and the second can pass only if the first wrote the binary into the project root.
TEST_F(HarnessLoopTest, GoModuleGetsTheSmokeBinaryBuiltAndRun) {
  if (LookPath("go").empty()) GTEST_SKIP() << "go is not installed";
  writeFile(dir.file("go.mod"), "module example.com/app\n\ngo 1.19\n");
  writeFile(dir.file("cmd/app/main.go"), kGoMain);
  answers(3);
  Outcome got = agent.Run(Context::Background(), "make it");
  std::string summary = verifyDetails().back();
  EXPECT_TRUE(got.OK) << summary;
  EXPECT_NE(summary.find("[PASS] run: go build -o kest-smoke-bin.exe ./cmd/app — go build -o kest-smoke-bin.exe "
                         "./cmd/app\n"),
            std::string::npos)
      << summary;
  EXPECT_NE(summary.find("[PASS] run: ./kest-smoke-bin.exe --help"), std::string::npos) << summary;
  EXPECT_TRUE(std::filesystem::exists(dir.file("kest-smoke-bin.exe")));
}

// goMainDir returns the folder name as it is and smokeChecks does the quoting, so both are run
// together here. Unquoted, the space would split the argument and the semicolon would start a
// second command.
TEST_F(HarnessLoopTest, CmdFolderNamesCannotBreakOrAddACommand) {
  if (LookPath("go").empty()) GTEST_SKIP() << "go is not installed";
  for (const char* folder : {"my app", "x;touch pwned"}) {
    SCOPED_TRACE(folder);
    TempDir project;
    writeFile(project.file("go.mod"), "module example.com/app\n\ngo 1.19\n");
    writeFile(project.file(std::string("cmd/") + folder + "/main.go"), kGoMain);
    std::string mainDir = goMainDir(project.path()).value_or("");
    EXPECT_EQ(mainDir, std::string("./cmd/") + folder);
    // The build command as the verification runs it, through the shell.
    shell::Config cfg;
    // Running in the project root makes ./cmd/... resolve, and it is also where a stray touch
    // would leave the file looked for below.
    cfg.WorkDir = project.path();
    cfg.Timeout = std::chrono::seconds(60);
    shell::Result r = shell::Collect(shell::NewRunner(cfg).Run(Context::Background(), smokeChecks(mainDir)[0].Command));
    // go itself refuses the folder name as an import path: the name reached it as
    // one argument, and nothing else ran.
    EXPECT_NE(r.ExitCode, 0);
    EXPECT_NE(r.Output.find("malformed import path \"example.com/app/cmd/" + std::string(folder) + "\""),
              std::string::npos)
        << r.Output;
    EXPECT_FALSE(std::filesystem::exists(project.file("pwned")));
  }
}

// The context is cancelled as the verification is announced. harnessVerify takes no context, so it
// runs to its end and its result still decides the dirty flag, but the run ends as cancelled
// either way.
TEST_F(HarnessLoopTest, CancelDuringVerificationLetsItFinishButEndsCancelled) {
  struct Case {
    const char* name;
    bool failingBuild;
    bool wantDirty;
  };
  const Case cases[] = {{"a pass still counts", false, false}, {"a failure starts no fix round", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only this case needs npm, so it is passed over alone and the other one still counts.
    if (c.failingBuild && LookPath("npm").empty()) continue;
    TempDir project;
    if (c.failingBuild) {
      writeFile(project.file("package.json"), R"({"name":"x","scripts":{"build":"exit 1"}})");
      std::filesystem::create_directories(project.file("node_modules"));
    }
    auto p = std::make_shared<ScriptedProvider>();
    // One answer more than the three expected requests, so a fix round started by mistake would
    // show up as a fourth request.
    for (int i = 0; i < 4; ++i) p->Add(Script::Text("finished"));
    RecordingSink s;
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    s.hook = [cancel = cancel](const Event& ev) {
      // Only the announcement ends in "..."; the passing summary ends in a newline. The cancel
      // therefore comes before the result is known.
      if (ev.Kind == "verify" && ev.Detail.ends_with("...")) cancel();
    };
    // A new agent per case, because refusals, history and the dirty flag would otherwise carry
    // over.
    Agent a;
    a.Provider = p;
    a.Dir = project.path();
    a.EventSink = s.sink();
    AgentTestPeer(a).setDirty(true);

    EXPECT_EQ(a.Run(ctx, "make it"), (Outcome{false, "", "cancelled"}));
    Kinds kinds = s.kinds();
    ASSERT_GE(kinds.size(), 2u);
    // The verify pair comes last: a cancelled run emits no done event.
    EXPECT_EQ(Kinds(kinds.end() - 2, kinds.end()), (Kinds{"verify", "verify"}));
    EXPECT_EQ(s.ofKind("verify").back().OK, !c.failingBuild);
    EXPECT_EQ(AgentTestPeer(a).dirty(), c.wantDirty);
    EXPECT_EQ(a.History().back().Role, "assistant");  // no text injected
    EXPECT_EQ(p->Requests().size(), 3u);
  }
}

}  // namespace
}  // namespace kest::agent
