// kest where threads run short: its runs are made with a copy of the thread
// limiter preloaded, so that every thread start past the first k fails as it does
// under a limit on the user's processes. Nothing aborts, and every call is
// answered as it is without the limit.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "base/json.h"
#include "base/text.h"
#include "e2e/kest_home.h"
#include "e2e/mcp_frames.h"
#include "e2e/project_run.h"
#include "fakeprovider/fake_provider.h"
#include "threadlimit/thread_limit.h"

namespace kest::e2e {
namespace {

// The environment entries that make thread starts fail after `starts` of them.
std::vector<std::string> limitEntries(long starts) {
  return {std::string("LD_PRELOAD=") + KEST_THREAD_LIMIT_PRELOAD,
          std::string(testing::kThreadStartsVariable) + "=" + std::to_string(starts),
          // A sanitizer build would refuse a library loaded ahead of its own.
          "ASAN_OPTIONS=verify_asan_link_order=0"};
}

// The environment of a run whose thread starts fail after `starts` of them.
std::vector<std::string> limitedEnv(const KestHome& home, long starts) { return home.env(limitEntries(starts)); }

constexpr long kStarts[] = {0, 1, 2, 3, 4, 5, 6, 8, 12, 16};

TEST(ThreadLimitCli, VersionAnswersWithoutThreads) {
  if (KestBinary().empty()) GTEST_SKIP() << "KEST_BINARY is not set (run through ctest)";
  KestHome home;
  const ProcessResult want = home.kest({"--version"});
  ASSERT_EQ(want.status, 0) << want.err;
  for (long k : {0L, 1L}) {
    ProcessResult r = RunProcess({KestBinary(), "--version"}, limitedEnv(home, k));
    EXPECT_EQ(r.status, 0) << k << ": " << r.err;
    EXPECT_EQ(r.out, want.out) << k;
  }
}

// initialize, then six tool calls sent at once that all read the archive.
std::string pipelinedCalls() {
  std::string in = kMcpInitialize;
  const char* calls[] = {
      R"("kest_search_memory","arguments":{"query":"filler 3","all_projects":true})",
      R"("kest_get_context","arguments":{"query":"filler 4","all_projects":true})",
      R"("kest_search_memory","arguments":{"query":"filler","limit":5,"all_projects":true})",
      R"("kest_recall","arguments":{"query":"filler 7","all_projects":true})",
      R"("kest_search_memory","arguments":{"query":"filler 5","all_projects":true})",
      R"("kest_get_context","arguments":{"query":"filler","all_projects":true})",
  };
  int id = 2;
  for (const char* call : calls) {
    in += R"({"jsonrpc":"2.0","id":)" + std::to_string(id++) + R"(,"method":"tools/call","params":{"name":)" +
          call + "}}\n";
  }
  return in;
}

// The answers of a server's output by id, as JSON text.
std::map<long, std::string> answersOf(const std::string& out) {
  std::map<long, std::string> answers;
  std::size_t start = 0;
  for (std::size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    auto frame = ParseJson(std::string_view(out).substr(start, nl - start));
    if (!frame) {
      answers[-1] = out.substr(start, nl - start);
      continue;
    }
    const JsonValue* id = frame->FindExact("id");
    answers[id != nullptr && id->IsNumber() ? id->AsInt64().value_or(-1) : -1] = WriteJson(*frame);
  }
  return answers;
}

TEST(ThreadLimitCli, McpAnswersEveryPipelinedCall) {
  if (KestBinary().empty()) GTEST_SKIP() << "KEST_BINARY is not set (run through ctest)";
  KestHome home;
  const std::string store = home.file("archive.json");
  WriteLargeArchive(store, 2);
  // Each run starts cold, with no index cache to read.
  auto serve = [&](const std::vector<std::string>& env) {
    std::filesystem::remove(store + ".search-index");
    return RunProcess({KestBinary(), "mcp", "--store", store}, env, pipelinedCalls());
  };
  const ProcessResult unlimited = serve(home.env());
  ASSERT_EQ(unlimited.status, 0) << unlimited.err;
  const auto want = answersOf(unlimited.out);
  ASSERT_EQ(want.size(), 7u) << unlimited.out.substr(0, 1000);
  for (const auto& [id, answer] : want) {
    EXPECT_EQ(answer.find("\"isError\":true"), std::string::npos) << answer.substr(0, 300);
    EXPECT_EQ(answer.find("\"results\":[]"), std::string::npos) << "call " << id << " found nothing";
    EXPECT_EQ(answer.find("\"result_count\":0"), std::string::npos) << "call " << id << " found nothing";
  }
  for (long k : kStarts) {
    const ProcessResult r = serve(limitedEnv(home, k));
    EXPECT_EQ(r.status, 0) << k << " thread starts: " << r.err;
    const auto got = answersOf(r.out);
    for (const auto& [id, answer] : want) {
      auto it = got.find(id);
      if (it == got.end()) {
        ADD_FAILURE() << k << " thread starts: no answer to " << id;
      } else if (it->second != answer) {
        ADD_FAILURE() << k << " thread starts: the answer to " << id << " differs: " << it->second.substr(0, 300);
      }
    }
    EXPECT_EQ(got.size(), want.size()) << k << " thread starts";
  }
}

// The commands that resolve a provider. One whose provider takes no key (ollama)
// never reaches the keyring; one that reads the keyring, whose GLib starts threads
// of its own, gets their failure as its error. However few threads may start,
// each command ends with its status (its output, or an error saying what failed),
// never by a signal.
TEST(ThreadLimitCli, ProviderCommandsEndWithTheirStatusAtEveryLimit) {
  if (KestBinary().empty()) GTEST_SKIP() << "KEST_BINARY is not set (run through ctest)";
  KestHome home;
  kest::testing::TempDir project;
  auto server = fakeprovider::FakeProvider::Start();
  ASSERT_TRUE(server) << server.error().message();
  const std::vector<std::string> ollama = {"KEST_PROVIDER=ollama", "KEST_BASE_URL=" + (*server)->URL() + "/v1",
                                           "KEST_MODEL=qwen3:4b"};
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string wantOut;  // when it succeeds
    bool readsKeyring;
  };
  const Case cases[] = {
      {"models with ollama", {"models"}, ollama, "models for Ollama (local)", false},
      {"do with ollama", {"do", "say hello"}, ollama, "RESULT: VERIFIED OK", false},
      {"config with openai and no key", {"config"}, {"KEST_PROVIDER=openai"}, "API key:  not set", true},
  };
  for (const Case& c : cases) {
    // A run that cannot start its request's thread retries for a while: the
    // limits the keyring failed at, and none.
    for (long k : {0L, 1L, 2L, -1L}) {
      SCOPED_TRACE(c.name + ", thread starts " + (k < 0 ? "unlimited" : std::to_string(k)));
      (*server)->Clear();
      fakeprovider::Turn shell;
      shell.AddTool("s1", "run_shell", {R"({"command":"true"})"});
      (*server)->Enqueue(fakeprovider::Stream(fakeprovider::Dialect::Compat, shell.Stop("tool_use").Usage(10, 2)));
      (*server)->Enqueue(fakeprovider::Stream(fakeprovider::Dialect::Compat,
                                              fakeprovider::Turn().AddText("Nothing to change.").Usage(10, 2)));
      std::vector<std::string> env = c.env;
      for (std::string& e : limitEntries(k)) env.push_back(std::move(e));
      const ProcessResult r = KestIn(home, project.path(), c.args, "", env);
      ASSERT_TRUE(r.status == 0 || r.status == 1) << "status " << r.status << "\n" << r.out << r.err;
      if (k < 0) {
        EXPECT_EQ(r.status, 0) << r.out << r.err;
      }
      if (r.status == 0) {
        EXPECT_NE(r.out.find(c.wantOut), std::string::npos) << r.out << r.err;
      } else {
        EXPECT_FALSE(TrimSpace(r.out + r.err).empty()) << "failed without a word";
      }
      if (!c.readsKeyring) {
        EXPECT_EQ(r.err.find("Secret Service"), std::string::npos) << r.err;
      }
      EXPECT_EQ(r.err.find("GLib-ERROR"), std::string::npos) << r.err;
    }
  }
}

}  // namespace
}  // namespace kest::e2e
