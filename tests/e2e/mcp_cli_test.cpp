// `kest mcp` as an AI client runs it: started with pipes, spoken to in JSON-RPC
// lines, and stopped with SIGTERM.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/test_process.h"
#include "e2e/kest_home.h"
#include "e2e/mcp_frames.h"

namespace kest::e2e {
namespace {

namespace fs = std::filesystem;

// A client stops its server with SIGTERM, also while a write holds the archive
// lock: the call finishes and answers, and the lock goes with it, so the next
// writer is not locked out for ten minutes.
TEST(McpCli, SigtermDuringAWriteFinishesIt) {
  if (KestBinary().empty()) GTEST_SKIP() << "KEST_BINARY is not set (run through ctest)";
  KestHome home;
  const std::string store = home.file("archive.json");
  WriteLargeArchive(store, 40);
  auto server = StartedProcess::StartWithOpenInput({KestBinary(), "mcp", "--store", store}, home.env());
  server->Write(kMcpInitialize);
  server->Write(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"kest_remember",)"
               R"("arguments":{"text":"Deploys go out on Tuesdays.","project":"ops"}}})"
               "\n");
  ASSERT_TRUE(WaitForFile(store + ".lock")) << "the write never took the lock";
  server->Signal(SIGTERM);
  ProcessResult r = server->Wait(std::chrono::seconds(30));
  EXPECT_EQ(r.status, 0) << r.err;
  const auto all = McpFrames(r.out);
  const JsonValue* reply = McpFrameWithID(all, 2);
  ASSERT_NE(reply, nullptr) << r.out.substr(0, 500);
  EXPECT_FALSE(reply->GetObject("result").GetBool("isError")) << WriteJson(*reply);
  EXPECT_EQ(reply->GetObject("result").GetObject("structuredContent").GetInt("added"), 1);
  EXPECT_FALSE(fs::exists(store + ".lock"));
  EXPECT_FALSE(fs::exists(store + ".tmp"));
  EXPECT_NE(testing::readFile(store).find("Deploys go out on Tuesdays."), std::string::npos);
}

// Whether pid blocks SIGTERM: the server takes its shutdown signals from then on.
bool takesShutdownSignals(pid_t pid) { return testing::blocksSignal(pid, SIGTERM); }

// SIGTERM to an idle server ends it at once, with success.
TEST(McpCli, SigtermWhileIdleEndsTheServer) {
  if (KestBinary().empty()) GTEST_SKIP() << "KEST_BINARY is not set (run through ctest)";
  KestHome home;
  auto server =
      StartedProcess::StartWithOpenInput({KestBinary(), "mcp", "--store", home.file("archive.json")}, home.env());
  server->Write(kMcpInitialize);
  server->Write(R"({"jsonrpc":"2.0","id":2,"method":"ping"})" "\n");
  // A slow start (a sanitizer build) must not meet the signal before the server does.
  for (int i = 0; i < 500 && !takesShutdownSignals(server->Pid()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  server->Signal(SIGTERM);
  ProcessResult r = server->Wait(std::chrono::seconds(10));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(McpFrameWithID(McpFrames(r.out), 2), nullptr) << r.out;
}

// A request line of a few megabytes that parses into millions of values is
// refused before it is parsed, and the server goes on serving.
TEST(McpCli, MessageOfTooManyValuesIsRefused) {
  if (KestBinary().empty()) GTEST_SKIP() << "KEST_BINARY is not set (run through ctest)";
  KestHome home;
  std::string zeros;
  zeros.reserve(8 << 20);
  for (int i = 0; i < 4 << 20; ++i) zeros += i ? ",0" : "0";
  const std::string input = kMcpInitialize +
                            R"({"jsonrpc":"2.0","id":2,"method":"ping","params":{"x":[)" + zeros + "]}}\n" +
                            R"({"jsonrpc":"2.0","id":3,"method":"ping"})" "\n";
  ProcessResult r = home.kest({"mcp", "--store", home.file("archive.json")}, input);
  EXPECT_EQ(r.status, 0) << r.err;
  const auto all = McpFrames(r.out);
  ASSERT_EQ(all.size(), 3u) << r.out.substr(0, 500);
  EXPECT_TRUE(all[1].FindExact("id")->IsNull());
  EXPECT_EQ(all[1].GetObject("error").GetString("message"),
            "request too large: a message holds more than 100000 JSON values");
  EXPECT_EQ(all[2].GetInt("id"), 3);
}

// The address space a process takes, from its status file; 0 when unknown.
long addressSpaceKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmSize:")) return std::atol(line.c_str() + 7);
  }
  return 0;
}

// Under a limit on the address space a search that runs out of memory, on
// whichever of its threads, answers an error: the server goes on answering the
// calls after it, and the memory commands end with status 1 and the error, never
// by a signal. Limits from just above an idle server's address space upwards,
// with and without the index's cache file to read.
TEST(McpCli, OutOfMemoryUnderAnAddressSpaceLimitFailsTheCallAlone) {
  if (KestBinary().empty()) GTEST_SKIP() << "KEST_BINARY is not set (run through ctest)";
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves more address space than any limit allows";
#endif
  KestHome home;
  const std::string store = home.file("archive.json");
  WriteWordyArchive(store, 1000);
  const std::string search = R"({"jsonrpc":"2.0","id":ID,"method":"tools/call","params":{"name":"kest_search_memory",)"
                             R"("arguments":{"query":"wordy","all_projects":true,"limit":3}}})" "\n";
  auto call = [&](int id) { return std::regex_replace(search, std::regex("ID"), std::to_string(id)); };
  const std::string input = kMcpInitialize + call(2) + call(3) + R"({"jsonrpc":"2.0","id":4,"method":"ping"})" "\n";

  // An idle server's address space, and the answers without a limit.
  long idleKiB = 0;
  {
    auto idle = StartedProcess::StartWithOpenInput({KestBinary(), "mcp", "--store", store}, home.env());
    idle->Write(kMcpInitialize + R"({"jsonrpc":"2.0","id":2,"method":"ping"})" "\n");
    for (int i = 0; i < 500 && idleKiB == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (testing::blocksSignal(idle->Pid(), SIGTERM)) idleKiB = addressSpaceKiB(idle->Pid());
    }
    idle->CloseInput();
    ASSERT_EQ(idle->Wait().status, 0);
  }
  ASSERT_GT(idleKiB, 0);
  fs::remove(store + ".search-index");
  const ProcessResult unlimited = home.kest({"mcp", "--store", store}, input);
  ASSERT_EQ(unlimited.status, 0) << unlimited.err;
  const auto want = McpFrames(unlimited.out);
  ASSERT_NE(McpFrameWithID(want, 2), nullptr) << unlimited.out.substr(0, 500);
  // What a search found; the sync's report beside it may carry warnings of its
  // own under a limit.
  auto found = [](const JsonValue& answer) {
    const JsonValue* results = answer.GetObject("result").GetObject("structuredContent").FindExact("results");
    return results != nullptr ? WriteJson(*results) : std::string("none");
  };
  const std::string wantResult = WriteJson(McpFrameWithID(want, 2)->GetObject("result"));
  ASSERT_EQ(wantResult.find("\"isError\":true"), std::string::npos) << wantResult.substr(0, 500);
  const std::string wantFound = found(*McpFrameWithID(want, 2));
  ASSERT_NE(wantFound.find("wordy"), std::string::npos) << wantFound.substr(0, 500);
  const std::string indexCache = testing::readFile(store + ".search-index");

  // Runs argv under the limit, through the shell's ulimit.
  auto limited = [&](long kib, const std::vector<std::string>& args, const std::string& in) {
    std::string line = "ulimit -v " + std::to_string(kib) + " && exec";
    for (const std::string& a : args) line += " " + ShellQuote(a);
    return RunProcess({"/bin/sh", "-c", line}, home.env(), in);
  };
  int failedCalls = 0, answeredCalls = 0;
  for (long extraMiB : {16, 64, 256, 1024, 8192}) {
    const long kib = idleKiB + extraMiB * 1024;
    for (bool withIndexCache : {false, true}) {
      SCOPED_TRACE(std::to_string(extraMiB) + " MiB above an idle server" + (withIndexCache ? ", index cache" : ""));
      fs::remove(store + ".search-index");
      if (withIndexCache) testing::writeFile(store + ".search-index", indexCache);
      const ProcessResult r = limited(kib, {KestBinary(), "mcp", "--store", store}, input);
      EXPECT_EQ(r.status, 0) << r.err.substr(0, 500);
      const auto got = McpFrames(r.out);
      for (int id : {2, 3}) {
        const JsonValue* answer = McpFrameWithID(got, id);
        ASSERT_NE(answer, nullptr) << "no answer to " << id << ": " << r.out.substr(0, 500) << r.err.substr(0, 500);
        const std::string result = WriteJson(answer->GetObject("result"));
        if (result.find("\"isError\":true") != std::string::npos) {
          ++failedCalls;
          EXPECT_NE(result.find("memory"), std::string::npos) << result.substr(0, 500);
        } else {
          ++answeredCalls;
          EXPECT_EQ(found(*answer), wantFound);
        }
      }
      EXPECT_NE(McpFrameWithID(got, 4), nullptr) << "the ping after the searches went unanswered";

      const ProcessResult cli =
          limited(kib, {KestBinary(), "memory", "search", "--store", store, "--all-projects", "wordy"}, "");
      EXPECT_TRUE(cli.status == 0 || cli.status == 1) << cli.status << ": " << cli.err.substr(0, 500);
      if (cli.status == 1) EXPECT_NE(cli.err.find("memory"), std::string::npos) << cli.err.substr(0, 500);
    }
  }
  // The limits reach from too little to enough.
  EXPECT_GT(failedCalls, 0);
  EXPECT_GT(answeredCalls, 0);
}

}  // namespace
}  // namespace kest::e2e
