// kest connect registers a command line that really starts the memory server.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "e2e/kest_home.h"

namespace kest::e2e {
namespace {

namespace fs = std::filesystem;

TEST(ConnectCli, RegisteredCommandAnswersInitialize) {
  ASSERT_FALSE(KestBinary().empty()) << "KEST_BINARY is not set (run through ctest)";
  KestHome home;
  const std::vector<std::string> env = home.env({"XDG_CONFIG_HOME=" + home.file(".config")});

  ProcessResult connect = home.kest({"connect", "cursor"}, {}, {"XDG_CONFIG_HOME=" + home.file(".config")});
  ASSERT_EQ(connect.status, 0) << connect.err;

  auto config = ParseJson(testing::readFile(home.file(".cursor/mcp.json")));
  ASSERT_TRUE(config) << config.error().message();
  const JsonValue* entry = config->GetObject("mcpServers").FindExact("kest");
  ASSERT_NE(entry, nullptr);
  std::vector<std::string> argv = {entry->GetString("command")};
  for (const JsonValue& a : entry->GetArray("args")) argv.push_back(a.AsString());
  // The installed copy, not the build tree's binary.
  EXPECT_EQ(argv[0], home.file(".kest/bin/kest"));
  ASSERT_TRUE(fs::exists(argv[0]));

  const std::string initialize =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
      R"("capabilities":{},"clientInfo":{"name":"e2e","version":"1"}}})"
      "\n";
  ProcessResult server = RunProcess(argv, env, initialize);
  EXPECT_EQ(server.status, 0) << server.err;
  auto reply = ParseJson(server.out);
  ASSERT_TRUE(reply) << server.out;
  const JsonValue& result = reply->GetObject("result");
  EXPECT_EQ(result.GetString("protocolVersion"), "2025-06-18");
  EXPECT_EQ(result.GetObject("serverInfo").GetString("name"), "kest-memory");
}

}  // namespace
}  // namespace kest::e2e
