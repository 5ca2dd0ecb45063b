// run_shell and setup_project through real bash and real toolchains.
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "agent/tool_support.h"
#include "agent/tool_test_fixture.h"
#include "base/paths.h"
#include "base/text.h"

namespace kest::agent {
namespace {

namespace fs = std::filesystem;
using kest::testing::readFile;
using kest::testing::TempDir;
using kest::testing::writeFile;
using testing::obj;
using testing::ScopedEnv;
using testing::ToolTest;

JsonValue shellInput(const std::string& c) { return obj().Set("command", c); }

class RunShellTest : public ToolTest {};

TEST_F(RunShellTest, ResultsOfRealCommands) {
  fs::create_directory(path("src"));
  const std::string head(12288, 'H'), tail(12288, 'T');
  struct Case {
    std::string command;
    std::string want;
    bool ok;
  };
  const Case cases[] = {
      {"head -c 15000 /dev/zero | tr '\\0' H; head -c 15000 /dev/zero | tr '\\0' T",
       "exit code: 0\n" + head + "\n...[output truncated]...\n" + tail, true},
      {"echo bad; exit 2",
       "exit code: 2\noutput:\nbad\nThe command failed — diagnose and fix the problem, then retry.", false},
      {"true", "exit code: 0\n(no output)", true},
      // Reaches bash as written: no split inside quotes, and `cd x; y` is bash's.
      {"echo 'a&&b'", "exit code: 0\na&&b", true},
      {"cd src; basename \"$PWD\"", "exit code: 0\nsrc", true},
      {"cd ./src && basename \"$PWD\"", "[harness] rewrote \"cd ./src\" -> \"cd src\"\nexit code: 0\nsrc", true},
      {"cd " + dir.path() + "/src && basename \"$PWD\"",
       "[harness] rewrote \"cd " + dir.path() + "/src\" -> \"cd src\"\nexit code: 0\nsrc", true},
      {"cd ../..", "cd/mkdir outside the project root is not allowed: \"../..\"", false},
      {"mkdir -p a/b && cd a/b", "working directory is now a/b", true},
      {"cd /", "[harness] rewrote \"cd /\" -> \"cd .\"\nworking directory is now .", true},
      // A cd never makes the folder it names.
      {"cd /etc && pwd", "could not enter working directory: open etc: no such file or directory", false},
      {"cd /etc", "could not enter working directory: open etc: no such file or directory", false},
      {"cd missing/deeper && ls", "could not enter working directory: open missing/deeper: no such file or directory",
       false},
      {"  ", "empty command", false},
  };
  for (const Case& c : cases) {
    ToolResult r = call("run_shell", shellInput(c.command));
    EXPECT_EQ(r.Text, c.want) << c.command;
    EXPECT_EQ(r.OK, c.ok) << c.command;
  }
  EXPECT_TRUE(fs::is_directory(path("a/b")));
  EXPECT_FALSE(fs::exists(path("etc")));
  EXPECT_FALSE(fs::exists(path("missing")));
  EXPECT_EQ(AgentTestPeer(agent).shellCwd(), "");
  EXPECT_FALSE(AgentTestPeer(agent).dirty());  // commands never mark changes
}

TEST_F(RunShellTest, BareCdPersistsAndOutputStreams) {
  fs::create_directory(path("src"));
  EXPECT_EQ(call("run_shell", shellInput("cd src")).Text, "working directory is now src");
  EXPECT_EQ(call("run_shell", shellInput("basename \"$PWD\"; echo two")).Text, "exit code: 0\nsrc\ntwo");
  EXPECT_EQ(AgentTestPeer(agent).shellCwd(), "src");
  std::vector<Event> lines = sink.ofKind(kEventToolOutput);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].Tool, "run_shell");
  EXPECT_EQ(lines[1].Text, "two");
  // A cd before a command moves only that line.
  EXPECT_EQ(call("run_shell", shellInput("cd .. && basename \"$PWD\"")).Text,
            "[harness] rewrote \"cd ..\" -> \"cd .\"\nexit code: 0\n" + BaseName(dir.path()));
  EXPECT_EQ(AgentTestPeer(agent).shellCwd(), "src");
  agent.Reset();
  EXPECT_EQ(AgentTestPeer(agent).shellCwd(), "");
}

TEST_F(RunShellTest, EnvironmentHasNoProviderKeys) {
  ScopedEnv key("OPENAI_API_KEY", "sk-test-secret");
  ScopedEnv key2("ANTHROPIC_API_KEY", "sk-ant-secret");
  agent.Env.HasCC = false;
  ToolResult r = call("run_shell", shellInput("env"));
  ASSERT_TRUE(r.OK) << r.Text;
  EXPECT_EQ(r.Text.find("secret"), std::string::npos);
  EXPECT_NE(r.Text.find("\nCGO_ENABLED=0"), std::string::npos);
}

TEST_F(RunShellTest, TimeoutAndCancelKillTheTree) {
  agent.ShellTimeout = std::chrono::milliseconds(300);
  ToolResult r = call("run_shell", shellInput("echo begun; sleep 20"));
  EXPECT_EQ(r.Text, "command failed: timeout after 300ms\nexit code: -1\noutput:\nbegun");
  EXPECT_FALSE(r.OK);

  agent.ShellTimeout = std::chrono::seconds(60);
  auto [cctx, cancel] = Context::WithCancel(Context::Background());
  pid_t group = 0;
  sink.hook = [&, cancel = cancel](const Event& ev) {
    if (ev.Kind == kEventToolOutput && group == 0) {
      group = static_cast<pid_t>(std::stol(ev.Text));
      cancel();
    }
  };
  r = agent.execTool(cctx, "run_shell", WriteJson(shellInput("echo $$; sleep 30 & sleep 30")));
  EXPECT_FALSE(r.OK);
  EXPECT_TRUE(r.Text.starts_with("command failed: cancelled\nexit code: -1\noutput:\n")) << r.Text;
  ASSERT_GT(group, 0);
  // Nothing of the command's process group is left.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (::kill(-group, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(::kill(-group, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(OutputCutTest, HeadLandsOnACharacterBoundary) {
  EXPECT_EQ(cutHead("ab\xc3\xa9", 3, "..."), "ab...");
}

class SetupProjectTest : public ToolTest {
 protected:
  // A folder on the PATH holding only the given scripts.
  std::string binDir(const std::vector<std::pair<std::string, std::string>>& scripts) {
    std::string bin = path(".bin");
    fs::create_directories(bin);
    for (const auto& [name, body] : scripts) {
      writeFile(bin + "/" + name, "#!/bin/sh\n" + body);
      ::chmod((bin + "/" + name).c_str(), 0755);
    }
    return bin;
  }
};

TEST_F(SetupProjectTest, PipGetsEachDependencyAsOneArgument) {
  std::string bin = binDir({{"pip", "for a in \"$@\"; do echo \"arg:$a\"; done\n"}});
  ScopedEnv p("PATH", bin + ":" + std::getenv("PATH"));
  JsonValue deps = JsonValue::Array().Push("requests>=2.0").Push("x; touch pwned | sh");
  ToolResult r = call("setup_project", obj().Set("language", "python").Set("deps", deps));
  EXPECT_EQ(r.Text,
            "$ pip install requests>=2.0 x; touch pwned | sh\narg:install\narg:requests>=2.0\narg:x; touch pwned | "
            "sh\n\nproject setup complete");
  EXPECT_TRUE(r.OK);
  EXPECT_FALSE(fs::exists(path("=2.0")));
  EXPECT_FALSE(fs::exists(path("pwned")));
  EXPECT_TRUE(AgentTestPeer(agent).dirty());
  EXPECT_EQ(sink.ofKind(kEventToolOutput).size(), 3u);
}

TEST_F(SetupProjectTest, FailuresEndTheLog) {
  TempDir empty;
  ScopedEnv p("PATH", empty.path());
  struct Case {
    JsonValue input;
    std::string want;
  };
  const Case cases[] = {
      {obj().Set("language", "python").Set("deps", JsonValue::Array().Push("x")),
       "$ pip install x\nstart: exec: \"pip\": executable file not found in $PATH\n"},
      {obj().Set("language", "perl"), "unsupported language \"perl\" (go, node, python)"},
      {obj().Set("language", "go"), "Go is not installed on this machine"},
      {obj().Set("language", "node"), "Node.js is not installed on this machine"},
      {obj().Set("language", "python").Set("deps", JsonValue::Array().Push("-r/etc/passwd")),
       "invalid name \"-r/etc/passwd\": module and dependency names cannot begin with \"-\""},
      {obj().Set("language", "python").Set("deps", "x"), "invalid input JSON: deps: expected array, got string"},
      {obj().Set("language", "python").Set("deps", JsonValue::Array().Push(3)),
       "invalid input JSON: deps[0]: expected string, got number"},
  };
  for (const Case& c : cases) {
    ToolResult r = call("setup_project", c.input);
    EXPECT_EQ(r.Text, c.want) << WriteJson(c.input);
    EXPECT_FALSE(r.OK);
  }
  EXPECT_FALSE(AgentTestPeer(agent).dirty());
}

TEST_F(SetupProjectTest, ModuleNameIsIgnoredWhenGoModExists) {
  std::string bin = binDir({{"go", "for a in \"$@\"; do echo \"arg:$a\"; done\n"}});
  ScopedEnv p("PATH", bin + ":" + std::getenv("PATH"));
  agent.Env.GoVersion = "go version";
  writeFile(path("go.mod"), "module m\n");
  writeFile(path("main.go"), "package main\n");
  ToolResult r = call("setup_project", obj().Set("language", "go").Set("module", "-x"));
  EXPECT_EQ(r.Text, "$ go mod tidy\narg:mod\narg:tidy\n\nproject setup complete");
  EXPECT_TRUE(r.OK);

  // Without a go.mod the name would reach "go mod init", where it must not be an option.
  fs::remove(path("go.mod"));
  r = call("setup_project", obj().Set("language", "go").Set("module", "-x"));
  EXPECT_EQ(r.Text, "invalid name \"-x\": module and dependency names cannot begin with \"-\"");
  EXPECT_FALSE(r.OK);
}

TEST(SetupProjectGoTest, ModuleFromFolderNameAndOfflineGet) {
  if (LookPath("go").empty()) GTEST_SKIP() << "go is not installed";
  TempDir base;
  const std::string root = base.file("My App");
  fs::create_directory(root);
  Agent agent;
  agent.Dir = root;
  agent.Env = EnvInfo{"linux", "bash", true, "cc", "go version", "", ""};
  Context ctx = Context::Background();
  ScopedEnv proxy("GOPROXY", "off");

  ToolResult r = agent.execTool(ctx, "setup_project", R"({"language":"Go","deps":["example.com/nothing"]})");
  EXPECT_FALSE(r.OK);
  EXPECT_TRUE(r.Text.starts_with("$ go mod init my-app\n")) << r.Text;
  EXPECT_NE(r.Text.find("\n$ go get example.com/nothing@latest\n"), std::string::npos) << r.Text;
  EXPECT_TRUE(r.Text.ends_with("\n\ndependency installation failed — pick a different package or fix the name."))
      << r.Text;
  EXPECT_NE(readFile(root + "/go.mod").find("module my-app"), std::string::npos);
  EXPECT_FALSE(AgentTestPeer(agent).dirty());

  // A project in a folder named "build" is tidied like any other.
  const std::string build = base.file("build");
  writeFile(build + "/go.mod", "module b\n\ngo 1.19\n");
  writeFile(build + "/main.go", "package main\n\nfunc main() {}\n");
  agent.Dir = build;
  r = agent.execTool(ctx, "setup_project", R"({"language":"go","module":"ignored"})");
  EXPECT_TRUE(r.OK) << r.Text;
  EXPECT_TRUE(r.Text.starts_with("$ go mod tidy\n")) << r.Text;
  EXPECT_TRUE(r.Text.ends_with("\nproject setup complete"));
  EXPECT_TRUE(AgentTestPeer(agent).dirty());
}

TEST(SetupProjectNodeTest, NpmInit) {
  if (LookPath("npm").empty()) GTEST_SKIP() << "npm is not installed";
  TempDir root;
  Agent agent;
  agent.Dir = root.path();
  agent.Env = EnvInfo{"linux", "bash", true, "cc", "", "v18", ""};
  ToolResult r = agent.execTool(Context::Background(), "setup_project", R"({"language":"node"})");
  EXPECT_TRUE(r.OK) << r.Text;
  EXPECT_TRUE(r.Text.starts_with("$ npm init -y\n")) << r.Text;
  EXPECT_TRUE(fs::exists(root.file("package.json")));
}

TEST(ProjectHelpersTest, GoSourcesAndModuleNames) {
  TempDir base;
  writeFile(base.file("build/sub/a.go"), "");
  EXPECT_TRUE(hasGoSources(base.file("build")));
  writeFile(base.file("p/node_modules/x.go"), "");
  writeFile(base.file("p/.hidden/y.go"), "");
  writeFile(base.file("p/dist/z.go"), "");
  EXPECT_FALSE(hasGoSources(base.file("p")));
  TempDir outside;
  writeFile(outside.file("o.go"), "");
  fs::create_directory_symlink(outside.path(), base.file("p/link"));
  EXPECT_FALSE(hasGoSources(base.file("p")));
  writeFile(base.file("p/cmd/main.go"), "");
  EXPECT_TRUE(hasGoSources(base.file("p")));

  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {{"My Project", "my-project"}, {"  Todo_App.v2 ", "todo_app.v2"}, {"", "app"},
                        {"ÄpfelCafé", "-pfelcaf-"},   {"a/b:c", "a/b-c"}};
  for (const Case& c : cases) EXPECT_EQ(sanitizeModuleName(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace kest::agent
