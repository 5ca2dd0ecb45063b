/*
 * Tests the managed block in Codex's config.toml from quoting a single string up to installing,
 * replacing and removing the block in real files. The expected file texts are put together from
 * the trimmed sample configuration and the output of codexBlock, whose exact shape is pinned by a
 * test of its own. The file tests share a fixture with a temporary home and check the bytes on
 * disk as well as the returned result. Where an operation refuses, they also check that the user's
 * file is unchanged.
 */
#include "connect/codex_toml.h"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "connect/test_home.h"

namespace kest::connect {
namespace {

using testing::TempHome;

// Shaped like a real Codex config: comments, top-level keys, quoted table names,
// another MCP server with an inline table, and trailing blank lines.
constexpr std::string_view kUserConfig =
    "# Codex settings\n"
    "model = \"gpt-5-codex\"\n"
    "model_reasoning_effort = \"high\"  # keep it thorough\n"
    "\n"
    "[projects.\"/home/me/work/app\"]\n"
    "trust_level = \"trusted\"\n"
    "\n"
    "[mcp_servers.github]\n"
    "command = \"npx\"\n"
    "args = [\"-y\", \"@modelcontextprotocol/server-github\"]\n"
    "env = { GITHUB_TOKEN = \"ghp_x\" }\n"
    "\n"
    "[tui]\n"
    "notifications = true\n"
    "\n\n";

// The sample as it stands in front of an installed block: its three final line feeds are gone,
// because installCodex strips trailing breaks before it adds its own blank line.
std::string trimmedUserConfig() {
  std::string s(kUserConfig);
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

const std::vector<std::string> kArgs = {"mcp", "--store", "/home/me/.kest/archive.json"};

// Builds the very deep table header for the refusal test: "[a" plus 50000 times ".a" gives 50001
// parts, far above the limit of 128.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += piece;
  return s;
}

// Dereferences the optional unchecked, so command must be valid UTF-8. A test for invalid bytes
// has to call installCodex or codexBlock directly.
std::string block(const std::string& command = "/home/me/.kest/bin/kest") {
  return *codexBlock(command, kArgs);
}

TEST(TomlQuote, UsesOnlyTomlEscapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"/home/me/bin/kest", "\"/home/me/bin/kest\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\tnl\ncr\rbs\bff\f", "\"tab\\tnl\\ncr\\rbs\\bff\\f\""},
      // The C-style escapes a general quoter would use are not TOML.
      {"bell\a vt\v esc\x1b del\x7f", "\"bell\\u0007 vt\\u000b esc\\u001b del\\u007f\""},
      {"nbsp\u00a0 zwsp\u200b c1\u0085", "\"nbsp\\u00a0 zwsp\\u200b c1\\u0085\""},
      {"caf\u00e9 \u6587 \U0001F600", "\"caf\u00e9 \u6587 \U0001F600\""},
      {"private\U000F0000", "\"private\\U000f0000\""},
  };
  for (const auto& c : cases) {
    auto got = tomlQuote(c.in);
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(*got, c.want);
    // What Codex reads back is exactly the value written.
    auto table = toml::parse("v = " + *got);
    EXPECT_EQ(table["v"].value<std::string>().value_or("<none>"), c.in);
  }
}

TEST(TomlQuote, RefusesInvalidUTF8) {
  // The byte 0xff occurs nowhere in UTF-8, and 0xc3 in the next check opens a two-byte sequence
  // that never gets its second byte.
  EXPECT_FALSE(tomlQuote("/home/\xff/kest").has_value());
  EXPECT_FALSE(tomlQuote("\xc3").has_value());
  EXPECT_FALSE(tomlQuote("\xed\xa0\x80").has_value());  // an encoded surrogate
}

TEST(CodexBlock, HasTheManagedShape) {
  EXPECT_EQ(block(),
            "# BEGIN KEST MEMORY (managed by kest connect)\n"
            "[mcp_servers.kest]\n"
            "command = \"/home/me/.kest/bin/kest\"\n"
            "args = [\"mcp\", \"--store\", \"/home/me/.kest/archive.json\"]\n"
            "enabled = true\n"
            "required = false\n"
            "# END KEST MEMORY\n");
}

// GoogleTest builds a new fixture object for each test, so no test sees another's home member.
// home must stay declared before path, since members are initialized in declaration order and
// path's initializer calls home.at.
class CodexConfigTest : public ::testing::Test {
 protected:
  TempHome home;
  std::string path = home.at(".codex/config.toml");
};

TEST_F(CodexConfigTest, InstallAppendsBlockAndKeepsUserText) {
  TempHome::write(path, std::string(kUserConfig));
  auto backup = installCodex(path, "/home/me/.kest/bin/kest", kArgs);
  ASSERT_TRUE(backup.has_value()) << backup.error().message();
  EXPECT_EQ(*backup, path + ".kest-backup");
  // The backup holds the original bytes, including the trailing blank lines that the rewritten
  // file loses.
  EXPECT_EQ(TempHome::read(*backup), std::string(kUserConfig));

  auto text = *TempHome::read(path);
  EXPECT_EQ(text, trimmedUserConfig() + "\n\n" + block());
  // Parsing shows that the appended table and the user's own [mcp_servers.github] end up side by
  // side under mcp_servers, which the text comparison alone would not prove.
  auto parsed = toml::parse(text);
  EXPECT_EQ(parsed["mcp_servers"]["kest"]["command"].value<std::string>(), "/home/me/.kest/bin/kest");
  EXPECT_EQ(parsed["mcp_servers"]["github"]["command"].value<std::string>(), "npx");
  EXPECT_EQ(TempHome::mode(path), 0600u);
  EXPECT_FALSE(TempHome::exists(path + ".kest-tmp"));
}

TEST_F(CodexConfigTest, InstallAgainIsIdempotentAndKeepsFirstBackup) {
  TempHome::write(path, std::string(kUserConfig));
  ASSERT_TRUE(installCodex(path, "/old/kest", kArgs));
  auto first = *TempHome::read(path);
  // The second run cuts the old block, which leaves the trimmed user text with nothing after it,
  // then appends the same blank line and block. The result is therefore byte for byte the same and
  // blank lines do not pile up.
  ASSERT_TRUE(installCodex(path, "/old/kest", kArgs));
  EXPECT_EQ(*TempHome::read(path), first);
  // A new path replaces the block in place of a second one.
  ASSERT_TRUE(installCodex(path, "/new/kest", kArgs));
  EXPECT_EQ(*TempHome::read(path), trimmedUserConfig() + "\n\n" + block("/new/kest"));
  // Three installs have run by now, yet the backup is still the text from before the first one;
  // later writes must not replace it with a file that already holds a block.
  EXPECT_EQ(TempHome::read(path + ".kest-backup"), std::string(kUserConfig));
}

TEST_F(CodexConfigTest, InstallIntoMissingFileWritesOnlyTheBlock) {
  auto backup = installCodex(path, "/home/me/.kest/bin/kest", kArgs);
  ASSERT_TRUE(backup.has_value()) << backup.error().message();
  // With no earlier file there is nothing to back up, so the call succeeds with an empty path. The
  // blank text also gets no separator, and the file starts directly with the begin marker.
  EXPECT_EQ(*backup, "");
  EXPECT_EQ(TempHome::read(path), block());
  EXPECT_FALSE(TempHome::exists(path + ".kest-backup"));
}

TEST_F(CodexConfigTest, InstallMovesAnOldBlockToTheEnd) {
  TempHome::write(path, "model = \"o3\"\n\n\n" + block("/old/kest") + "\n[tui]\nnotifications = true\n");
  ASSERT_TRUE(installCodex(path, "/new/kest", kArgs));
  // Cutting removes the breaks on both sides of the old block and joins "model" and "[tui]" with
  // one blank line. The final break after "true" is then trimmed, and the new block follows after
  // another blank line.
  EXPECT_EQ(*TempHome::read(path),
            "model = \"o3\"\n\n[tui]\nnotifications = true\n\n" + block("/new/kest"));
}

TEST_F(CodexConfigTest, DisconnectLeavesUserTextWithOneLineFeed) {
  TempHome::write(path, std::string(kUserConfig));
  ASSERT_TRUE(installCodex(path, "/home/me/.kest/bin/kest", kArgs));
  auto change = disconnectCodex(path);
  ASSERT_TRUE(change.has_value()) << change.error().message();
  EXPECT_TRUE(change->changed);
  // Disconnecting does not bring back the sample's three final line feeds: the install had already
  // trimmed them, and one is added after the cut.
  EXPECT_EQ(TempHome::read(path), trimmedUserConfig() + "\n");

  // Nothing left to remove: nothing written.
  change = disconnectCodex(path);
  ASSERT_TRUE(change.has_value());
  EXPECT_FALSE(change->changed);
}

TEST_F(CodexConfigTest, DisconnectOfBlockOnlyFileLeavesEmptyFile) {
  TempHome::write(path, block());
  auto change = disconnectCodex(path);
  ASSERT_TRUE(change.has_value()) << change.error().message();
  EXPECT_TRUE(change->changed);
  // Both parts around the block are empty, so no line feed is added and the TOML check is skipped
  // for the blank result. The file itself stays in place with no content.
  EXPECT_EQ(TempHome::read(path), "");
  EXPECT_EQ(change->backup, path + ".kest-backup");

  // A lone marker without a table holds nothing to remove.
  TempHome::write(path, "# END KEST MEMORY\nmodel = \"o3\"\n");
  // disconnectCodex refuses repeated markers only. A single end marker gives cutBlock no pair to
  // cut, and as the table header is absent too, the call reports no change. installCodex would
  // refuse the same text, because it wants equal counts.
  change = disconnectCodex(path);
  ASSERT_TRUE(change.has_value());
  EXPECT_FALSE(change->changed);

  auto missing = disconnectCodex(home.at(".codex/none.toml"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->changed);
  EXPECT_FALSE(TempHome::exists(home.at(".codex/none.toml")));
}

TEST_F(CodexConfigTest, RefusesAndLeavesFileUntouched) {
  struct Case {
    std::string name;
    std::string content;
    bool install;
    std::string wantError;
  };
  // Which message appears depends on the order of the checks: markers first, then an unmanaged
  // table header, then the user's text as TOML, then the combined result. The dotted-keys case
  // gets as far as the last one because "mcp_servers.kest.command" does not contain the bracketed
  // header that the text search looks for.
  const Case cases[] = {
      {"hand-written table, install", "[mcp_servers.kest]\ncommand = \"x\"\n", true,
       path + " already contains an unmanaged [mcp_servers.kest] table; Kest left it unchanged"},
      {"hand-written table, disconnect", "[mcp_servers.kest]\ncommand = \"x\"\n", false,
       path + " contains an unmanaged [mcp_servers.kest] table; Kest left it unchanged"},
      {"broken toml", "model = \n[tui\n", true, path + " is not valid TOML; Kest left it unchanged: toml: line 1"},
      // A header tens of thousands of parts long would take the parser's stack.
      {"header too deep to parse", "[a" + repeat(".a", 50000) + "]\n", true,
       path + " is not valid TOML; Kest left it unchanged: toml: line 1: keys and tables nest more than 128 levels deep"},
      // Valid on its own, but the block's table cannot be added to an inline table
      // or to one defined through dotted keys: only parsing the result shows it.
      {"inline mcp_servers", "mcp_servers = { github = { command = \"npx\" } }\n", true,
       "connect would produce invalid TOML; Kest left " + path + " unchanged: toml: line"},
      {"dotted keys", "mcp_servers.kest.command = \"other\"\n", true,
       "connect would produce invalid TOML; Kest left " + path + " unchanged: toml: line"},
      // A stray marker: cutting from it later would take the user's text along.
      {"orphan begin marker", "# BEGIN KEST MEMORY (managed by kest connect)\nmodel = \"o3\"\n", true,
       path + " has malformed Kest markers; Kest left it unchanged"},
      {"end before begin", "# END KEST MEMORY\n" + block(), true,
       path + " has malformed Kest markers; Kest left it unchanged"},
      {"two blocks, disconnect", block() + "x = 1\n" + block(), false,
       path + " has malformed Kest markers; Kest left it unchanged"},
      // Text after the block belongs to the block's table; without the block it
      // would land in [t] and repeat a key.
      {"disconnect would break", "[t]\nz = 1\n\n" + block() + "z = 2\n", false,
       "disconnect would produce invalid TOML; Kest left " + path + " unchanged: toml: line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome::write(path, c.content);
    std::string message;
    if (c.install) {
      auto r = installCodex(path, "/k", kArgs);
      ASSERT_FALSE(r.has_value());
      message = r.error().message();
    } else {
      auto r = disconnectCodex(path);
      ASSERT_FALSE(r.has_value());
      message = r.error().message();
    }
    // Only the start is compared, since several expected messages stop where the parser's own
    // position and wording begin.
    EXPECT_EQ(message.substr(0, c.wantError.size()), c.wantError) << message;
    EXPECT_EQ(TempHome::read(path), c.content);
    // Each refusal has to come before writeConfig, so neither a backup nor a temporary file may
    // appear. The cases share one path, so a leftover from one would also show up in those after
    // it.
    EXPECT_FALSE(TempHome::exists(path + ".kest-backup"));
    EXPECT_FALSE(TempHome::exists(path + ".kest-tmp"));
  }
}

TEST_F(CodexConfigTest, RefusesCommandThatIsNotUTF8) {
  TempHome::write(path, std::string(kUserConfig));
  // The user's text is valid and passes the earlier checks, so the refusal comes from building the
  // block. The command is the first invalid string, and the message quotes it with the bad byte
  // written as \xff.
  auto r = installCodex(path, "/home/\xff/kest", kArgs);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            path + " cannot hold \"/home/\\xff/kest\": TOML strings must be valid UTF-8; Kest left it unchanged");
  EXPECT_EQ(TempHome::read(path), std::string(kUserConfig));
}

}  // namespace
}  // namespace kest::connect
