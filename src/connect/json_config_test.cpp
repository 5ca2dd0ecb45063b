/*
 * Runs installJSON and disconnectJSON on files in a temporary home and compares both values and
 * raw bytes. One group starts from a realistic configuration and shows that other settings, number
 * spellings and the first backup survive. Others cover missing, blank and very deeply nested
 * input. The last tests make sure that a call with nothing to change, or one that refuses the
 * file, leaves the bytes alone and creates no helper files.
 */
#include "connect/json_config.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "connect/test_home.h"

namespace kest::connect {
namespace {

using testing::TempHome;

// Shaped like ~/.claude.json: unrelated settings, another server, numbers in
// forms a float round trip would rewrite, and text the writer escapes.
constexpr std::string_view kUserConfig = R"({
    "numStartups": 42,
    "autoUpdates": true,
    "projects": {"/home/me/app": {"allowedTools": [], "lastCost": 1.50, "lastDuration": 1e3,
                                  "sessionId": 12345678901234567890123, "drift": -0.0, "tiny": 1E-7}},
    "mcpServers": {"github": {"command": "npx", "args": ["-y", "server-github"], "env": {"TOKEN": "a<b&c>"}}},
    "theme": null,
    "customApiKeyResponses": {"approved": [], "rejected": []}
})";

const std::vector<std::string> kArgs = {"mcp", "--store", "/home/me/.kest/archive.json"};

// Gives two documents the same text when they differ only in layout or member order, so tests can
// compare values as strings.
std::string sorted(const JsonValue& v) { return WriteJson(v, {.indent = true, .sort_keys = true}); }

class JsonConfigTest : public ::testing::Test {
 protected:
  TempHome home;
  std::string path = home.at(".claude.json");
};

TEST_F(JsonConfigTest, InstallChangesOnlyTheKestEntry) {
  TempHome::write(path, std::string(kUserConfig));
  auto backup = installJSON(path, "/home/me/.kest/bin/kest", kArgs);
  ASSERT_TRUE(backup.has_value()) << backup.error().message();
  EXPECT_EQ(*backup, path + ".kest-backup");
  // The backup is compared as raw text, because it must hold the user's own layout and not a
  // re-encoded form.
  EXPECT_EQ(TempHome::read(*backup), std::string(kUserConfig));

  const std::string text = *TempHome::read(path);
  for (const char* number : {"1.50", "1e3", "12345678901234567890123", "-0.0", "1E-7", "42"}) {
    // The colon and space tie each match to the start of a member's value. A parsed comparison
    // alone could miss a respelling such as 1.50 to 1.5.
    EXPECT_NE(text.find(std::string(": ") + number), std::string::npos) << number;
  }
  ASSERT_EQ(text.back(), '\n');
  auto written = ParseJson(text);
  ASSERT_TRUE(written.has_value());
  // Written sorted and indented: the file is its own canonical form.
  EXPECT_EQ(text, sorted(*written) + "\n");

  const JsonValue& entry = written->GetObject("mcpServers").GetObject("kest");
  EXPECT_EQ(entry.GetString("command"), "/home/me/.kest/bin/kest");
  ASSERT_EQ(entry.GetArray("args").size(), 3u);
  EXPECT_EQ(entry.GetArray("args")[2].AsString(), "/home/me/.kest/archive.json");
  // Exactly command and args, with no further members.
  EXPECT_EQ(entry.Size(), 2u);

  // Apart from mcpServers.kest, the same values as before.
  JsonValue withoutEntry = *written;
  // With the added entry taken out of a copy, the rest must equal the user's document, including
  // the github server beside it.
  withoutEntry.FindExact("mcpServers")->Erase("kest");
  EXPECT_EQ(sorted(withoutEntry), sorted(*ParseJson(kUserConfig)));
}

// A setting nested as deep as the reader takes (a 20 KB file) is written back at
// a size near its own, not with two spaces per level on each of 20,000 lines.
TEST_F(JsonConfigTest, DeeplyNestedSettingKeepsItsSize) {
  std::string deep = "{\"numStartups\": 1, \"deep\": ";
  // Counting starts at 1 because the outer object uses one level itself. With a limit of 4, three
  // arrays would fit.
  for (size_t i = 1; i < kJsonMaxDepth; ++i) deep += "[";
  deep += std::string(kJsonMaxDepth - 1, ']') + "}";
  TempHome::write(path, deep);
  ASSERT_TRUE(installJSON(path, "/k", kArgs));
  const std::string text = *TempHome::read(path);
  // At about 10,000 levels, two spaces per level on every opening and closing line would come to
  // some 200 MB. The bound for a 20 KB input is about 2 MB, so full indentation fails clearly
  // while modest growth passes.
  EXPECT_LT(text.size(), 100 * deep.size());
  auto written = ParseJson(text);
  ASSERT_TRUE(written.has_value());
  const JsonValue* kept = written->FindExact("deep");
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(WriteJson(*kept), WriteJson(*ParseJson(deep)->FindExact("deep")));
  // Written compactly, the value is nothing but brackets, two characters for each array.
  EXPECT_EQ(WriteJson(*kept).size(), 2 * (kJsonMaxDepth - 1));
}

TEST_F(JsonConfigTest, InstallAgainIsIdempotentAndKeepsFirstBackup) {
  TempHome::write(path, std::string(kUserConfig));
  ASSERT_TRUE(installJSON(path, "/k", kArgs));
  auto first = *TempHome::read(path);
  // The second run reads its own earlier output. It must reproduce that text and must not replace
  // the backup with it.
  ASSERT_TRUE(installJSON(path, "/k", kArgs));
  EXPECT_EQ(*TempHome::read(path), first);
  EXPECT_EQ(TempHome::read(path + ".kest-backup"), std::string(kUserConfig));
}

TEST_F(JsonConfigTest, InstallIntoMissingOrBlankFile) {
  // The exact bytes show the sorting as well: args comes before command although the code sets
  // command first.
  const std::string want =
      "{\n"
      "  \"mcpServers\": {\n"
      "    \"kest\": {\n"
      "      \"args\": [\n"
      "        \"mcp\"\n"
      "      ],\n"
      "      \"command\": \"/k\"\n"
      "    }\n"
      "  }\n"
      "}\n";
  const std::string settings = home.at(".qwen/settings.json");
  auto backup = installJSON(settings, "/k", {"mcp"});
  ASSERT_TRUE(backup.has_value()) << backup.error().message();
  // There was no file to save, so the backup path is empty even though the write succeeded.
  EXPECT_EQ(*backup, "");
  EXPECT_EQ(TempHome::read(settings), want);
  EXPECT_EQ(TempHome::mode(home.at(".qwen")), 0700u);

  TempHome::write(path, " \n\t\n");
  ASSERT_TRUE(installJSON(path, "/k", {"mcp"}));
  EXPECT_EQ(TempHome::read(path), want);
  // A blank file still exists, so its whitespace is backed up like other content.
  EXPECT_EQ(TempHome::read(path + ".kest-backup"), " \n\t\n");

  // A null mcpServers counts as missing.
  TempHome::write(path, "{\"mcpServers\": null}");
  ASSERT_TRUE(installJSON(path, "/k", {"mcp"}));
  EXPECT_EQ(TempHome::read(path), want);
}

TEST_F(JsonConfigTest, DisconnectRemovesOnlyTheEntry) {
  TempHome::write(path, std::string(kUserConfig));
  ASSERT_TRUE(installJSON(path, "/k", kArgs));
  auto change = disconnectJSON(path);
  ASSERT_TRUE(change.has_value()) << change.error().message();
  EXPECT_TRUE(change->changed);
  // The path names the backup made by the install above, which is reported again.
  EXPECT_EQ(change->backup, path + ".kest-backup");
  auto after = ParseJson(*TempHome::read(path));
  ASSERT_TRUE(after.has_value());
  // Disconnecting restores the values but not the user's layout, so the comparison goes through
  // sorted.
  EXPECT_EQ(sorted(*after), sorted(*ParseJson(kUserConfig)));

  // An mcpServers that only held kest stays, empty.
  TempHome::write(path, "{\"mcpServers\": {\"kest\": {\"command\": \"/k\", \"args\": []}}, \"n\": 1.0}");
  change = disconnectJSON(path);
  ASSERT_TRUE(change.has_value());
  EXPECT_TRUE(change->changed);
  // The number keeps its spelling 1.0, and the emptied object is written on one line.
  EXPECT_EQ(TempHome::read(path), "{\n  \"mcpServers\": {},\n  \"n\": 1.0\n}\n");
}

TEST_F(JsonConfigTest, DisconnectWithoutEntryWritesNothing) {
  // The three contents have no servers object, a null one, and one that holds only another server.
  // The last two are not laid out as the writer would do it, so a needless rewrite would change
  // their bytes.
  for (const char* content : {"{}", "{\"mcpServers\": null}", "{\"mcpServers\": {\"other\": {}}}"}) {
    TempHome::write(path, content);
    auto change = disconnectJSON(path);
    ASSERT_TRUE(change.has_value()) << content;
    EXPECT_FALSE(change->changed);
    EXPECT_EQ(TempHome::read(path), content);
    EXPECT_FALSE(TempHome::exists(path + ".kest-backup"));
  }
  auto missing = disconnectJSON(home.at("nothing.json"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->changed);
  EXPECT_FALSE(TempHome::exists(home.at("nothing.json")));
}

TEST_F(JsonConfigTest, RefusesBrokenFilesAndLeavesThemUntouched) {
  struct Case {
    std::string content;
    bool install;
    // Only the start of the message is compared, so a case can leave out the parser's detail, as
    // the trailing comma case does.
    std::string wantPrefix;
  };
  const std::string invalid = path + " is not valid JSON; Kest left it unchanged: ";
  // The two null cases expect the same message from both operations. The blank case is refused
  // only on disconnect, since installing accepts it.
  const Case cases[] = {
      {"{", true, invalid + "unexpected end of JSON input"},
      {"{\"a\": 1,}", true, invalid},
      {"[]", true, invalid + "the top-level value is array, not an object"},
      {"\"text\"", false, invalid + "the top-level value is string, not an object"},
      {"null", true, path + " must contain a JSON object; Kest left it unchanged"},
      {"null", false, path + " must contain a JSON object; Kest left it unchanged"},
      {"{\"mcpServers\": 5}", true, path + " has a non-object mcpServers setting; Kest left it unchanged"},
      {"{\"mcpServers\": [\"kest\"]}", false, path + " has a non-object mcpServers setting; Kest left it unchanged"},
      {"  \n", false, invalid + "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content + (c.install ? " (install)" : " (disconnect)"));
    TempHome::write(path, c.content);
    std::string message;
    if (c.install) {
      auto r = installJSON(path, "/k", kArgs);
      ASSERT_FALSE(r.has_value());
      message = r.error().message();
    } else {
      auto r = disconnectJSON(path);
      ASSERT_FALSE(r.has_value());
      message = r.error().message();
    }
    EXPECT_EQ(message.substr(0, c.wantPrefix.size()), c.wantPrefix) << message;
    // Checked after every refusal, since the messages promise that the file was left unchanged.
    EXPECT_EQ(TempHome::read(path), c.content);
    EXPECT_FALSE(TempHome::exists(path + ".kest-backup"));
    EXPECT_FALSE(TempHome::exists(path + ".kest-tmp"));
  }
}

}  // namespace
}  // namespace kest::connect
