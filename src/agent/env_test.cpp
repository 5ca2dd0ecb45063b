// The machine probe against fake programs first (or alone) on the PATH.
#include "agent/env.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>

#include "agent/env_probe.h"
#include "agent/tool_test_fixture.h"
#include "base/test_process.h"
#include "base/test_util.h"
#include "base/text.h"
#include "shell/runner.h"

namespace kest::agent {
namespace {

using kest::testing::readFile;
using kest::testing::TempDir;
using kest::testing::writeFile;
using namespace std::chrono_literals;
using testing::ScopedEnv;

// A folder of fake programs that becomes the whole PATH; each program is a small
// sh script that may log its arguments to <bin>/log.
class FakeBin {
 public:
  FakeBin() : path_(dir_.path()), guard_("PATH", dir_.path()) {}

  void add(const std::string& name, const std::string& body) {
    std::string file = dir_.file(name);
    writeFile(file, "#!/bin/sh\nLOG='" + dir_.file("log") + "'\n" + body + "\n");
    ::chmod(file.c_str(), 0755);
  }
  std::string log() const { return readFile(dir_.file("log")); }
  std::string file(const std::string& name) const { return dir_.file(name); }

 private:
  TempDir dir_;
  std::string path_;
  ScopedEnv guard_;
};

std::string hostTriple() { return std::string(hostArchNames().at(0)) + "-linux-gnu"; }

// A compiler that answers -dumpmachine with triple (or fails it when empty) and
// whose compile ends with status rc, logging each compile.
std::string compiler(const std::string& name, const std::string& triple, int rc) {
  std::string dump = triple.empty() ? "exit 1" : "echo " + triple + "; exit 0";
  return "if [ \"$1\" = -dumpmachine ]; then " + dump + "; fi\necho " + name +
         " compiled >> \"$LOG\"\n: > \"$2\"\nexit " + std::to_string(rc);
}

std::string sortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(EnvProbeTest, CompilerChoice) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> programs;
    std::pair<bool, std::string> want;
    std::string wantLog;
  };
  const std::string arm = "aarch64-linux-gnu";
  if (hostArchNames().empty() || hostArchNames()[0] == "aarch64") GTEST_SKIP() << "needs a non-ARM host";
  const Case cases[] = {
      {"a cc that cannot answer -dumpmachine is still tried",
       {{"cc", compiler("cc", "", 0)}},
       {true, "cc"},
       "cc compiled\n"},
      {"a gcc for ARM is not chosen, though it compiles",
       {{"gcc", compiler("gcc", arm, 0)}, {"clang", compiler("clang", hostTriple(), 0)}},
       {true, "clang"},
       "clang compiled\ngcc compiled\n"},
      {"an earlier compiler wins over a later one",
       {{"clang", compiler("clang", hostTriple(), 0)}, {"gcc", compiler("gcc", hostTriple(), 0)}},
       {true, "gcc"},
       "clang compiled\ngcc compiled\n"},
      {"a failing compile moves on",
       {{"cc", compiler("cc", hostTriple(), 1)}, {"gcc", compiler("gcc", hostTriple(), 0)}},
       {true, "gcc"},
       "cc compiled\ngcc compiled\n"},
      {"nothing works",
       {{"cc", compiler("cc", hostTriple(), 1)}, {"gcc", compiler("gcc", arm, 0)}},
       {false, ""},
       "cc compiled\ngcc compiled\n"},
      {"no compiler at all", {}, {false, ""}, ""},
  };
  for (const Case& c : cases) {
    FakeBin bin;
    for (const auto& [name, body] : c.programs) bin.add(name, body);
    EXPECT_EQ(probeCCompiler(5s), c.want) << c.name;
    // Every compiler on the PATH is tried at once; the log's order is the
    // scheduler's, so it is compared sorted.
    EXPECT_EQ(sortedLines(bin.log()), c.wantLog) << c.name;
  }
}

std::vector<pid_t> pidsIn(const std::string& file) {
  std::vector<pid_t> pids;
  std::istringstream in(readFile(file));
  for (pid_t p; in >> p;) pids.push_back(p);
  return pids;
}

TEST(EnvProbeTest, HangingProgramsAreKilledAndLeaveNothing) {
  TempDir tmp;
  FakeBin bin;
  ScopedEnv tmpdir("TMPDIR", tmp.path());
  // Each hanging program leaves a child in the background too.
  const std::string hang =
      "/bin/sleep 300 & echo $! >> '" + bin.file("pids") + "'\necho $$ >> '" + bin.file("pids") + "'\nwait";
  bin.add("cc", "if [ \"$1\" = -dumpmachine ]; then echo " + hostTriple() + "; exit 0; fi\n" + hang);
  bin.add("node", hang);
  bin.add("go", "echo 'go version go1.99 linux/amd64'\necho second line");

  auto start = std::chrono::steady_clock::now();
  EnvInfo env = probeEnvWithin(1s);
  auto took = std::chrono::steady_clock::now() - start;

  EXPECT_FALSE(env.HasCC);
  EXPECT_EQ(env.CCName, "");
  EXPECT_EQ(env.NodeVer, "");
  EXPECT_EQ(env.GoVersion, "go version go1.99 linux/amd64");
  EXPECT_LT(took, 10s);
  std::vector<pid_t> pids = pidsIn(bin.file("pids"));
  EXPECT_EQ(pids.size(), 4u);
  for (pid_t p : pids) EXPECT_TRUE(kest::testing::processEnded(p)) << "pid " << p << " still runs";
  for (auto& e : std::filesystem::directory_iterator(tmp.path())) ADD_FAILURE() << "left behind: " << e.path();
}

// The probe starts all its programs before it waits for any: each fake program
// logs its start, then waits (bounded) until all of them have started before it
// answers. Run one after another, the first would wait in vain, run out of the
// probe's limit and answer nothing.
TEST(EnvProbeTest, ProgramsRunAtOnce) {
  if (hostArchNames().empty()) GTEST_SKIP() << "unknown host architecture";
  FakeBin bin;
  constexpr int kPrograms = 5;  // cc -dumpmachine, the test compile, go, node, python3
  const std::string barrier = "echo \"start ${0##*/} $1\" >> \"$LOG\"\n"
                              "i=0\n"
                              "while [ \"$(/bin/grep -c ^start \"$LOG\")\" -lt " + std::to_string(kPrograms) +
                              " ] && [ $i -lt 200 ]; do /bin/sleep 0.05; i=$((i+1)); done\n"
                              "echo \"end ${0##*/}\" >> \"$LOG\"\n";
  bin.add("cc", barrier + "if [ \"$1\" = -dumpmachine ]; then echo " + hostTriple() + "; exit 0; fi\n: > \"$2\"");
  bin.add("go", barrier + "echo 'go version go1.22.1 linux/amd64'");
  bin.add("node", barrier + "echo v20.11.0");
  bin.add("python3", barrier + "echo 'Python 3.11.2'");

  EnvInfo env = probeEnvWithin(5s);
  EXPECT_TRUE(env.HasCC);
  EXPECT_EQ(env.CCName, "cc");
  EXPECT_EQ(env.GoVersion, "go version go1.22.1 linux/amd64");
  EXPECT_EQ(env.NodeVer, "v20.11.0");
  EXPECT_EQ(env.PythonVer, "Python 3.11.2");
  // Every start comes before the first end.
  std::istringstream log(bin.log());
  int starts = 0;
  bool ended = false;
  for (std::string line; std::getline(log, line);) {
    if (line.starts_with("end ")) ended = true;
    if (line.starts_with("start ")) {
      ++starts;
      EXPECT_FALSE(ended) << "started after another ended: " << line << "\nlog:\n" << bin.log();
    }
  }
  EXPECT_EQ(starts, kPrograms) << bin.log();
}

TEST(EnvProbeTest, VersionsAndPythonFallback) {
  FakeBin bin;
  bin.add("go", "echo '  go version go1.22.1 linux/amd64  '");
  bin.add("node", "echo v20.11.0");
  bin.add("python3", "echo 'Python 3.11.2'");
  // Only standard output counts, and a failing program gives nothing.
  bin.add("cc", "echo oops >&2; exit 1");
  EnvInfo env = probeEnvWithin(5s);
  EXPECT_EQ(env.OS, "linux");
  EXPECT_TRUE(env.Shell == "bash" || env.Shell == "sh") << env.Shell;
  EXPECT_EQ(env.GoVersion, "go version go1.22.1 linux/amd64");
  EXPECT_EQ(env.NodeVer, "v20.11.0");
  EXPECT_EQ(env.PythonVer, "Python 3.11.2");
  EXPECT_FALSE(env.HasCC);

  bin.add("python", "echo 'Python 2.7.18' >&2");
  EXPECT_EQ(probeEnvWithin(5s).PythonVer, "");  // python is there, so python3 is not asked
}

TEST(EnvProbeTest, FirstLine) {
  EXPECT_EQ(firstLine(""), "");
  EXPECT_EQ(firstLine("  a b \nc"), "a b");
  EXPECT_EQ(firstLine("\nx"), "");
}

TEST(EnvProbeTest, ChildrenOfBuildEnvSeeNoProviderKeys) {
  std::vector<std::unique_ptr<ScopedEnv>> keys;
  for (const char* k :
       {"KEST_API_KEY", "ANTHROPIC_API_KEY", "OPENAI_API_KEY", "OPENROUTER_API_KEY", "DEEPSEEK_API_KEY"}) {
    keys.push_back(std::make_unique<ScopedEnv>(k, "sk-secret-value"));
  }
  ScopedEnv cgo("CGO_ENABLED", "1");
  shell::Config cfg;
  cfg.Env = BuildEnv(EnvInfo{"linux", "bash", false, "", "", "", ""});
  shell::Result r = shell::Collect(shell::NewRunner(cfg).Run(Context::Background(), "env"));
  ASSERT_EQ(r.ExitCode, 0) << r.Output;
  EXPECT_EQ(r.Output.find("sk-secret-value"), std::string::npos);
  EXPECT_EQ(r.Output.find("API_KEY"), std::string::npos);
  // The appended entry wins over the inherited one.
  EXPECT_NE(r.Output.find("CGO_ENABLED=0"), std::string::npos);
  EXPECT_EQ(r.Output.find("CGO_ENABLED=1"), std::string::npos);
}

}  // namespace
}  // namespace kest::agent
