// Nothing kest starts outlives it: for each way a command can leave a process
// behind (a background job, a grandchild in a session of its own, a check's server
// that detached, Ctrl+C or a burst of signals while a command runs), the built
// binary runs to its end and `ps` then finds no process carrying the case's marker.
#include <signal.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/test_socket.h"
#include "base/test_util.h"
#include "e2e/kest_home.h"
#include "e2e/project_run.h"
#include "fakeprovider/fake_provider.h"

namespace kest::e2e {
namespace {

using fakeprovider::Dialect;
using fakeprovider::FakeProvider;
using fakeprovider::Turn;
using kest::testing::TempDir;
using kest::testing::writeFile;

// Waits until ps shows a process with marker (true) or kest ended first.
bool waitForProcess(const std::string& marker, StartedProcess& kest) {
  for (int i = 0; i < 400; ++i) {
    if (!ProcessesWith(marker).empty()) return true;
    if (kest.Exited()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

Turn runShell(const std::string& command) {
  Turn t;
  t.AddTool("s1", "run_shell", {WriteJson(JsonValue::Object().Set("command", command))});
  return t.Stop("tool_use").Usage(10, 5);
}

Turn done() {
  Turn t;
  t.AddText("Done.");
  return t.Usage(10, 5);
}

// A contract file whose checks are given as JSON.
void writeContract(const std::string& dir, const std::string& checks) {
  writeFile(dir + "/.kest/contracts/20250101-000000-x.json",
            R"({"id":"20250101-000000-x","intent":"x","checks":)" + checks + "}");
}

// What the test sends kest once the marked process runs.
enum class Signals { None, CtrlC, Burst };

struct Case {
  std::string name;
  std::string program;  // the case is skipped when it is not installed; empty: none needed
  // Writes the project and queues the model's answers; returns kest's arguments.
  std::function<std::vector<std::string>(const std::string& dir, FakeProvider& server)> prepare;
  std::string marker;  // in the command line of the process that must not survive
  Signals signals;
  int status;          // kest's exit status; -1: any normal end
  std::string err;     // what kest writes on standard error; "*": anything
};

TEST(ExitCleanupTest, NothingKestStartedOutlivesIt) {
  ASSERT_FALSE(KestBinary().empty()) << "KEST_BINARY is not set (run through ctest)";
  const int port = kest::testing::freePort();
  const std::string server = "http.server --bind 127.0.0.1 " + std::to_string(port);
  const std::vector<Case> cases = {
      {"background job of run_shell", "",
       [](const std::string&, FakeProvider& fake) {
         fake.Enqueue(fakeprovider::Stream(Dialect::Anthropic, runShell("sleep 301.1 >/dev/null 2>&1 &")));
         for (int i = 0; i < 3; ++i) fake.Enqueue(fakeprovider::Stream(Dialect::Anthropic, done()));
         return std::vector<std::string>{"do", "start it"};
       },
       "sleep 301.1", Signals::None, -1, "*"},
      {"grandchild in its own session whose parent left", "",
       [](const std::string&, FakeProvider& fake) {
         fake.Enqueue(
             fakeprovider::Stream(Dialect::Anthropic, runShell("(setsid sleep 301.2 >/dev/null 2>&1 &)")));
         for (int i = 0; i < 3; ++i) fake.Enqueue(fakeprovider::Stream(Dialect::Anthropic, done()));
         return std::vector<std::string>{"do", "start it"};
       },
       "sleep 301.2", Signals::None, -1, "*"},
      {"check server that detached", "python3",
       [&](const std::string& dir, FakeProvider&) {
         writeContract(dir, R"([{"type":"http","start_command":"(setsid python3 -m )" + server +
                                R"( >/dev/null 2>&1 &); exec sleep 301.3","port":)" + std::to_string(port) +
                                R"(,"requests":[{"path":"/"}]}])");
         return std::vector<std::string>{"contract", "replay"};
       },
       server, Signals::None, 0, ""},
      {"Ctrl+C during the baseline check of init", "make",
       [](const std::string& dir, FakeProvider&) {
         writeFile(dir + "/Makefile", "build:\n\tsleep 301.4\n");
         return std::vector<std::string>{"init"};
       },
       "sleep 301.4", Signals::CtrlC, 1, "baseline check interrupted\n"},
      {"Ctrl+C during a replayed check", "",
       [](const std::string& dir, FakeProvider&) {
         writeContract(dir, R"([{"type":"cli","command":"sleep 301.5 >/dev/null 2>&1 & sleep 2; echo ran"}])");
         return std::vector<std::string>{"contract", "replay"};
       },
       "sleep 301.5", Signals::CtrlC, 1, "contract replay interrupted: 20250101-000000-x\n"},
      // A closed terminal sends SIGHUP, often more than once, and the user may be
      // pressing Ctrl+C meanwhile: the later signals must not kill kest before it
      // has killed what it started.
      {"signal burst during run_shell with a grandchild in its own session", "",
       [](const std::string&, FakeProvider& fake) {
         fake.Enqueue(fakeprovider::Stream(
             Dialect::Anthropic, runShell("(setsid sleep 301.6 >/dev/null 2>&1 &); exec sleep 301.6")));
         for (int i = 0; i < 3; ++i) fake.Enqueue(fakeprovider::Stream(Dialect::Anthropic, done()));
         return std::vector<std::string>{"do", "start it"};
       },
       "sleep 301.6", Signals::Burst, 1, "*"},
      {"signal burst during the baseline check of init", "make",
       [](const std::string& dir, FakeProvider&) {
         writeFile(dir + "/Makefile", "build:\n\t(setsid sleep 301.7 >/dev/null 2>&1 &); sleep 301.7\n");
         return std::vector<std::string>{"init"};
       },
       "sleep 301.7", Signals::Burst, 1, "baseline check interrupted\n"},
      {"signal burst during a replayed check", "",
       [](const std::string& dir, FakeProvider&) {
         writeContract(dir, R"([{"type":"cli","command":"(setsid sleep 301.8 >/dev/null 2>&1 &); sleep 2; echo ran"}])");
         return std::vector<std::string>{"contract", "replay"};
       },
       "sleep 301.8", Signals::Burst, 1, "contract replay interrupted: 20250101-000000-x\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.program.empty() && !HaveProgram(c.program)) {
      std::cout << "skipping \"" << c.name << "\": " << c.program << " is not installed\n";
      continue;
    }
    auto fake = FakeProvider::Start();
    ASSERT_TRUE(fake) << fake.error().message();
    KestHome home;
    TempDir project;
    std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", project.path(), KestBinary()};
    for (auto& a : c.prepare(project.path(), **fake)) argv.push_back(std::move(a));
    auto kest = StartedProcess::Start(
        argv, home.env({"KEST_PROVIDER=anthropic", "KEST_BASE_URL=" + (*fake)->URL(), "ANTHROPIC_API_KEY=sk-ant-e2e"}));
    if (c.signals != Signals::None) {
      ASSERT_TRUE(waitForProcess(c.marker, *kest)) << kest->Wait().out;
      if (c.signals == Signals::CtrlC) {
        ASSERT_TRUE(kest->Signal(SIGINT));
      } else {
        SignalBurst(kest->Pid());
      }
    }
    ProcessResult r = kest->Wait(std::chrono::seconds(120));
    if (c.status < 0) {
      EXPECT_LT(r.status, 128) << "kest died by a signal\n" << r.out << r.err;
    } else {
      EXPECT_EQ(r.status, c.status) << r.out << r.err;
    }
    if (c.err != "*") EXPECT_EQ(r.err, c.err) << r.out;
    EXPECT_TRUE(NoneLeft(c.marker)) << r.out << r.err;
    for (pid_t pid : ProcessesWith(c.marker)) ::kill(pid, SIGKILL);
  }
}

// Ctrl+C during a replay ends it with a failure once the started verification has
// run to its end; only a verification that passed leaves its proof behind.
TEST(ExitCleanupTest, InterruptedReplayFailsAndKeepsOnlyAPassedProof) {
  ASSERT_FALSE(KestBinary().empty()) << "KEST_BINARY is not set (run through ctest)";
  struct Row {
    std::string check, marker;
    std::size_t proofs;
  };
  for (const Row& row : {Row{"sleep 2.01; true", "sleep 2.01", 1}, Row{"sleep 2.02; false", "sleep 2.02", 0}}) {
    SCOPED_TRACE(row.check);
    KestHome home;
    TempDir project;
    writeContract(project.path(), R"([{"type":"cli","command":")" + row.check + R"("}])");
    auto kest = StartedProcess::Start(
        {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", project.path(), KestBinary(), "contract", "replay"}, home.env());
    ASSERT_TRUE(waitForProcess(row.marker, *kest)) << kest->Wait().out;
    ASSERT_TRUE(kest->Signal(SIGINT));
    ProcessResult r = kest->Wait(std::chrono::seconds(60));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.err, "contract replay interrupted: 20250101-000000-x\n");
    const std::string stored = kest::testing::readFile(project.file(".kest/contracts/20250101-000000-x.json"));
    auto parsed = ParseJson(stored);
    ASSERT_TRUE(parsed) << stored;
    const JsonValue* proofs = parsed->Find("proofs");
    EXPECT_EQ(proofs == nullptr || proofs->IsNull() ? 0 : proofs->Items().size(), row.proofs) << stored;
  }
}

}  // namespace
}  // namespace kest::e2e
