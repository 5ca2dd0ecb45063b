// `kest mcp` as an AI client runs it: started with pipes, spoken to in JSON-RPC
// lines, and stopped with SIGTERM.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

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

}  // namespace
}  // namespace kest::e2e
