#include "cmd/connect_cmd.h"

#include <gtest/gtest.h>

#include <sstream>

#include "connect/test_home.h"

namespace kest::cmd {
namespace {

using connect::testing::TempHome;

// Repeats the closing text of runConnect word for word, so a change there must be made here too.
const char kClosing[] =
    "\n"
    "Kest automatically finds local Codex, Claude Code, and Qwen Code history when recalled.\n"
    "Restart the connected client, then say: Read the relevant history and continue this work.\n";

// GoogleTest builds a new fixture for each test, so home and stream start fresh every time.
class ConnectCommandTest : public ::testing::Test {
 protected:
  TempHome home;
  std::ostringstream out;

  // The content is arbitrary; AllOnEmptyHome looks for it again in the installed copy.
  void SetUp() override { TempHome::write(home.at("build/kest"), "program"); }

  ConnectCommandOptions connectOptions(std::vector<std::string> clients, bool all = false) {
    ConnectCommandOptions o;
    o.args = std::move(clients);
    o.all = all;
    o.store = "/data/archive.json";
    // Set explicitly, because an empty value would ask the system and find the test binary
    // instead.
    o.executable = home.at("build/kest");
    o.home = home.path();
    return o;
  }
  DisconnectCommandOptions disconnectOptions(std::vector<std::string> clients, bool all = false) {
    DisconnectCommandOptions o;
    o.args = std::move(clients);
    o.all = all;
    o.home = home.path();
    return o;
  }
};

// With all, detection plays no part: the home holds no client folder, yet five clients are
// connected, in the supported order. None had a configuration file before, so no backup line
// appears.
TEST_F(ConnectCommandTest, AllOnEmptyHome) {
  // Named clients are ignored with --all.
  auto s = runConnect(connectOptions({"cursor"}, true), out);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  const std::string bin = home.at(".kest/bin/kest");
  EXPECT_EQ(out.str(), "Kest installed at " + bin + "\n" +
                           "Connected Kest to codex\n  " + home.at(".codex/config.toml") + "\n" +
                           "Connected Kest to qwen\n  " + home.at(".qwen/settings.json") + "\n" +
                           "Connected Kest to cursor\n  " + home.at(".cursor/mcp.json") + "\n" +
                           "Connected Kest to claude-code\n  " + home.at(".claude.json") + "\n" +
                           "Connected Kest to claude-desktop\n  " +
                           home.at(".config/Claude/claude_desktop_config.json") + "\n" + kClosing);
  EXPECT_EQ(TempHome::read(bin), "program");
  // The clients start the installed copy, not the build it came from.
  EXPECT_NE(TempHome::read(home.at(".cursor/mcp.json"))->find("\"command\": \"" + bin + "\""), std::string::npos);
}

TEST_F(ConnectCommandTest, RepeatedNamesOnceAndBackupLine) {
  // An existing file, even an empty object, is what brings the backup line; codex has no file here
  // and gets none.
  TempHome::write(home.at(".cursor/mcp.json"), "{}");
  // Four names shrink to two, each at its first place, since "Cursor" and "cursor" share one
  // normalized key.
  auto s = runConnect(connectOptions({"codex", "codex", "cursor", "Cursor"}), out);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(out.str(), "Kest installed at " + home.at(".kest/bin/kest") + "\n" +
                           "Connected Kest to codex\n  " + home.at(".codex/config.toml") + "\n" +
                           "Connected Kest to cursor\n  " + home.at(".cursor/mcp.json") + "\n" +
                           "  Backup: " + home.at(".cursor/mcp.json.kest-backup") + "\n" + kClosing);
}

TEST_F(ConnectCommandTest, DetectedClientsWhenNoneNamed) {
  // The bare folder is enough for the client to be detected; no configuration file is needed.
  std::filesystem::create_directories(home.at(".cursor"));
  auto s = runConnect(connectOptions({}), out);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_NE(out.str().find("Connected Kest to cursor\n"), std::string::npos);
  EXPECT_EQ(out.str().find("Connected Kest to codex"), std::string::npos);
}

// Both commands must fail on an empty home with the same text, apart from the command name in the
// suggestion.
TEST_F(ConnectCommandTest, NothingDetected) {
  auto s = runConnect(connectOptions({}), out);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(),
            "no supported AI client was detected; choose one: kest connect codex | qwen | cursor | claude-code | "
            "claude-desktop");
  EXPECT_EQ(out.str(), "");
  // The client choice comes before the installation, so not even the folder for the program copy
  // may exist.
  EXPECT_FALSE(TempHome::exists(home.at(".kest")));

  auto d = runDisconnect(disconnectOptions({}), out);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message(),
            "no supported AI client was detected; choose one: kest disconnect codex | qwen | cursor | claude-code | "
            "claude-desktop");
}

TEST_F(ConnectCommandTest, FailedClientsDoNotStopTheOthers) {
  // A file where the client's folder should be: its configuration cannot be written.
  TempHome::write(home.at(".cursor"), "not a folder");
  // Failing and working clients alternate, so qwen and claude each have to succeed right after a
  // failure.
  auto s = runConnect(connectOptions({"vim", "qwen", "cursor", "claude"}), out);
  ASSERT_FALSE(s.has_value());
  // One line per failure in the order typed, each opening with the client's name. The first comes
  // from an unsupported name, the second from the file system.
  EXPECT_EQ(s.error().message(),
            "connecting vim: unsupported client \"vim\"; choose codex, qwen, cursor, claude-code, claude-desktop\n"
            "connecting cursor: open " + home.at(".cursor/mcp.json") + ": not a directory");
  // The stream holds the successes alone, without the closing text, which a single failure
  // suppresses. "claude" is reported under its full name, claude-code.
  EXPECT_EQ(out.str(), "Kest installed at " + home.at(".kest/bin/kest") + "\n" +
                           "Connected Kest to qwen\n  " + home.at(".qwen/settings.json") + "\n" +
                           "Connected Kest to claude-code\n  " + home.at(".claude.json") + "\n");
  EXPECT_TRUE(TempHome::exists(home.at(".claude.json")));
}

TEST_F(ConnectCommandTest, Disconnect) {
  // Disconnecting a client that was never connected succeeds and still prints the restart advice.
  auto s = runDisconnect(disconnectOptions({"cursor"}), out);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(out.str(), "Kest was not connected to cursor\nRestart affected clients to finish disconnecting Kest.\n");

  ASSERT_TRUE(runConnect(connectOptions({"qwen", "claude"}), out));
  // Drops the output of the two earlier commands, so the next comparison sees one command's text.
  out.str("");
  // Another alias, "claude_code", must find the registration made as "claude". The results follow
  // the typed order, claude-code before qwen, not the supported one.
  s = runDisconnect(disconnectOptions({"claude_code", "qwen", "codex"}), out);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(out.str(), "Disconnected Kest from claude-code\n  " + home.at(".claude.json") + "\n" +
                           "Disconnected Kest from qwen\n  " + home.at(".qwen/settings.json") + "\n" +
                           "Kest was not connected to codex\n" +
                           "Restart affected clients to finish disconnecting Kest.\n");
  // The installed copy stays.
  EXPECT_TRUE(TempHome::exists(home.at(".kest/bin/kest")));

  // A lone brace is cut-off JSON, so qwen's settings cannot be parsed. The other clients raise no
  // error, which leaves exactly one line in the message.
  TempHome::write(home.at(".qwen/settings.json"), "{");
  out.str("");
  s = runDisconnect(disconnectOptions({}, true), out);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "disconnecting qwen: " + home.at(".qwen/settings.json") +
                                     " is not valid JSON; Kest left it unchanged: unexpected end of JSON input");
  EXPECT_EQ(out.str().find("Restart affected clients"), std::string::npos);
}

}  // namespace
}  // namespace kest::cmd
