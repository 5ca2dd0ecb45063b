/*
 * Exercises connecting, disconnecting, detection and the private program copy against real files
 * in a temporary home. The connect tests write client files, run Install or Disconnect, and
 * compare the bytes on disk, so formatting, backups and rollback are checked along with the
 * returned values. The executable tests do the same for PrepareExecutable, adding permission bits
 * and the cases where source and target are one file. Each fixture builds its options from its own
 * TempHome, which keeps the paths of one test apart from those of another.
 */
#include "connect/connect.h"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <map>

#include "base/json.h"
#include "connect/executable.h"
#include "connect/instructions.h"
#include "connect/test_home.h"

namespace kest::connect {
namespace {

using testing::TempHome;

// Taken from the code that supplies the block, so a change of its wording does not break the
// comparisons below.
const std::string kBlock(instructionBlock());

ConnectOptions homeOptions(const TempHome& home) {
  ConnectOptions o;
  o.HomeDir = home.path();
  o.Executable = "/opt/kest/kest";
  o.StorePath = "/data/archive.json";
  return o;
}

// Gives a form of a JSON file that can be compared before and after a connect: the kest entry is
// dropped, keys are sorted and the layout is made uniform. An mcpServers object left empty stays
// in the result, so losing it would count as a difference. Text that does not parse becomes a
// marker string with the error, which then shows up in the failed comparison.
std::string sortedJson(std::string_view text) {
  auto v = ParseJson(text);
  if (!v) return "<invalid: " + v.error().message() + ">";
  if (JsonValue* servers = v->FindExact("mcpServers")) servers->Erase("kest");
  return WriteJson(*v, {.indent = true, .sort_keys = true});
}

// Each client's files as a user would have them before connecting.
std::map<std::string, std::string> userFiles(const TempHome& home) {
  // The contents are awkward on purpose: numbers spelled 0.70, 1e3 and 1.50, a CRLF ending,
  // several trailing newlines, and JSON with no final newline. Five are configuration files and
  // three are instruction files; cursor and claude-desktop have no instruction file here.
  return {
      {home.at(".codex/config.toml"), "# mine\nmodel = \"o3\"\n\n[mcp_servers.docs]\ncommand = \"docs\"\n\n"},
      {home.at(".codex/AGENTS.md"), "Always run the tests.\n"},
      {home.at(".qwen/settings.json"), "{\"theme\": \"dark\", \"temperature\": 0.70, \"mcpServers\": {}}"},
      {home.at(".qwen/QWEN.md"), "Qwen notes\r\n"},
      {home.at(".cursor/mcp.json"), "{\"mcpServers\": {\"fs\": {\"command\": \"fs\", \"args\": [], \"timeout\": 1e3}}}"},
      {home.at(".claude.json"), "{\"numStartups\": 7, \"mcpServers\": {\"other\": {\"type\": \"http\"}}}\n"},
      {home.at(".claude/CLAUDE.md"), "# Claude\n\nBe brief.\n\n\n"},
      {home.at(".config/Claude/claude_desktop_config.json"), "{\"globalShortcut\": \"\", \"scale\": 1.50, \"mcpServers\": {\"w\": {\"command\": \"w\"}}}"},
  };
}

TEST(Clients, NamesAndAliases) {
  EXPECT_EQ(Supported(), (std::vector<std::string>{"codex", "qwen", "cursor", "claude-code", "claude-desktop"}));
  // The last pair shows that normalizing does not reject unknown names: "vim" comes back as it is,
  // and refusing it is left to later steps.
  const std::pair<std::string, std::string> cases[] = {
      {"codex", "codex"},         {" Qwen-Code ", "qwen"},   {"qwen_code", "qwen"},
      {"CLAUDE", "claude-code"},  {"claude_code", "claude-code"}, {"claude_desktop", "claude-desktop"},
      {"Claude-Desktop", "claude-desktop"}, {"vim", "vim"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeClient(in), want) << in;
}

class ConnectTest : public ::testing::Test {
 protected:
  // Must stay declared before options, whose initializer reads it; members are initialized in
  // declaration order.
  TempHome home;
  ConnectOptions options = homeOptions(home);
};

TEST_F(ConnectTest, ConnectAgainAndDisconnectEveryClient) {
  const auto originals = userFiles(home);
  for (const auto& [path, content] : originals) TempHome::write(path, content);

  for (const auto& client : Supported()) {
    auto r = Install(client, options);
    ASSERT_TRUE(r.has_value()) << client << ": " << r.error().message();
    EXPECT_EQ(r->Client, client);
    EXPECT_EQ(r->BackupPath, r->ConfigPath + ".kest-backup");
    // The lookup by ConfigPath also checks the path itself: at() throws when Install reports a
    // file that is not among the originals.
    EXPECT_EQ(TempHome::read(r->BackupPath), originals.at(r->ConfigPath));
  }

  // The registration each client will start.
  auto codex = toml::parse(*TempHome::read(home.at(".codex/config.toml")));
  EXPECT_EQ(codex["mcp_servers"]["kest"]["command"].value<std::string>(), "/opt/kest/kest");
  EXPECT_EQ(codex["mcp_servers"]["docs"]["command"].value<std::string>(), "docs");
  EXPECT_EQ(*codex["mcp_servers"]["kest"]["args"].as_array(),
            (toml::array{"mcp", "--store", "/data/archive.json"}));
  auto cursor = ParseJson(*TempHome::read(home.at(".cursor/mcp.json")));
  const JsonValue& entry = cursor->GetObject("mcpServers").GetObject("kest");
  EXPECT_EQ(entry.GetString("command"), "/opt/kest/kest");
  EXPECT_EQ(WriteJson(*entry.Get("args")), "[\"mcp\",\"--store\",\"/data/archive.json\"]");
  // The user's number must keep its spelling; a rewrite through a floating-point value could turn
  // 1e3 into 1000.
  EXPECT_NE(TempHome::read(home.at(".cursor/mcp.json"))->find("\"timeout\": 1e3"), std::string::npos);
  // The old ending, here CRLF, gives way to exactly one blank line before the block. The next
  // check does the same with three trailing newlines.
  EXPECT_EQ(TempHome::read(home.at(".qwen/QWEN.md")), "Qwen notes\n\n" + kBlock);
  EXPECT_EQ(TempHome::read(home.at(".claude/CLAUDE.md")), "# Claude\n\nBe brief.\n\n" + kBlock);
  EXPECT_EQ(TempHome::read(home.at(".codex/AGENTS.md")), "Always run the tests.\n\n" + kBlock);

  // Connecting again changes no byte anywhere.
  std::map<std::string, std::optional<std::string>> connected;
  // The snapshot covers instruction files as well as configurations, so a second block or a
  // reformatted entry would show up in either.
  for (const auto& [path, _] : originals) connected[path] = TempHome::read(path);
  for (const auto& client : Supported()) ASSERT_TRUE(Install(client, options)) << client;
  for (const auto& [path, content] : connected) EXPECT_EQ(TempHome::read(path), content) << path;

  for (const auto& client : Supported()) {
    // Only the home is set: disconnecting has to work without the executable or the store that
    // were used to connect.
    ConnectOptions plain;
    plain.HomeDir = home.path();
    auto r = Disconnect(client, plain);
    ASSERT_TRUE(r.has_value()) << client << ": " << r.error().message();
    EXPECT_TRUE(r->Changed) << client;
  }
  // The extra blank line at the end of the original is not restored: the file now ends in a single
  // newline. The instruction files below are likewise compared with their tidied endings, so "Qwen
  // notes\r\n" comes back as "Qwen notes\n".
  EXPECT_EQ(TempHome::read(home.at(".codex/config.toml")), "# mine\nmodel = \"o3\"\n\n[mcp_servers.docs]\ncommand = \"docs\"\n");
  for (const char* json : {".qwen/settings.json", ".cursor/mcp.json", ".claude.json",
                           ".config/Claude/claude_desktop_config.json"}) {
    // JSON files are compared by content, since their layout may differ after an entry was added
    // and removed. For qwen this also requires the user's empty mcpServers object to survive.
    EXPECT_EQ(sortedJson(*TempHome::read(home.at(json))), sortedJson(originals.at(home.at(json)))) << json;
  }
  EXPECT_EQ(TempHome::read(home.at(".codex/AGENTS.md")), "Always run the tests.\n");
  EXPECT_EQ(TempHome::read(home.at(".qwen/QWEN.md")), "Qwen notes\n");
  EXPECT_EQ(TempHome::read(home.at(".claude/CLAUDE.md")), "# Claude\n\nBe brief.\n");
  // The backups still hold what the user had before kest ever touched the files.
  for (const auto& [path, content] : originals) EXPECT_EQ(TempHome::read(path + ".kest-backup"), content) << path;

  // Removing what is already gone is a success that reports no change, not an error.
  auto again = Disconnect("cursor", options);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->Changed);
}

TEST_F(ConnectTest, EmptyHomeGetsFreshFiles) {
  for (const auto& client : Supported()) {
    auto r = Install(client, options);
    ASSERT_TRUE(r.has_value()) << client << ": " << r.error().message();
    // There was no earlier file to keep, so the path is empty and no backup may appear on disk
    // either.
    EXPECT_EQ(r->BackupPath, "") << client;
  }
  for (const char* path : {".codex/config.toml", ".qwen/settings.json", ".cursor/mcp.json", ".claude.json",
                           ".config/Claude/claude_desktop_config.json"}) {
    EXPECT_TRUE(TempHome::exists(home.at(path))) << path;
    EXPECT_FALSE(TempHome::exists(home.at(path) + ".kest-backup")) << path;
  }
  // In a new file the block stands alone, with no blank line before it.
  EXPECT_EQ(TempHome::read(home.at(".codex/AGENTS.md")), kBlock);
  EXPECT_EQ(TempHome::read(home.at(".qwen/QWEN.md")), kBlock);
  EXPECT_EQ(TempHome::read(home.at(".claude/CLAUDE.md")), kBlock);
  EXPECT_FALSE(TempHome::exists(home.at(".cursor/AGENTS.md")));
}

TEST_F(ConnectTest, ClientNamesAndPaths) {
  auto claude = Install("claude", options);
  ASSERT_TRUE(claude.has_value());
  EXPECT_EQ(claude->Client, "claude-code");
  EXPECT_EQ(claude->ConfigPath, home.at(".claude.json"));

  auto unknown = Install("Vim", options);
  ASSERT_FALSE(unknown.has_value());
  // The message quotes the normalized name, so "Vim" is reported as "vim".
  EXPECT_EQ(unknown.error().message(),
            "unsupported client \"vim\"; choose codex, qwen, cursor, claude-code, claude-desktop");
  EXPECT_FALSE(Disconnect("vim", options).has_value());

  // Claude Desktop: the AppData option, else an absolute XDG_CONFIG_HOME, else
  // .config under the home.
  ConnectOptions withAppData = options;
  withAppData.AppData = home.at("appdata");
  // Each of these checks takes away or spoils one source of the folder, so that the next one in
  // the order has to supply it. The environment variable belongs to the whole process and is unset
  // before the last check, which also keeps it from reaching later tests.
  EXPECT_EQ(Install("claude-desktop", withAppData)->ConfigPath, home.at("appdata/Claude/claude_desktop_config.json"));
  ::setenv("XDG_CONFIG_HOME", home.at("xdg").c_str(), 1);
  EXPECT_EQ(Install("claude-desktop", options)->ConfigPath, home.at("xdg/Claude/claude_desktop_config.json"));
  ::setenv("XDG_CONFIG_HOME", "relative/xdg", 1);
  EXPECT_EQ(Install("claude-desktop", options)->ConfigPath, home.at(".config/Claude/claude_desktop_config.json"));
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(Install("claude-desktop", options)->ConfigPath, home.at(".config/Claude/claude_desktop_config.json"));

  // A relative store is registered as an absolute path.
  ConnectOptions relativeStore = options;
  relativeStore.StorePath = "some/archive.json";
  ASSERT_TRUE(Install("cursor", relativeStore));
  auto doc = ParseJson(*TempHome::read(home.at(".cursor/mcp.json")));
  const auto& args = doc->GetObject("mcpServers").GetObject("kest").GetArray("args");
  // The three arguments are mcp, --store and the path, so the path is at index 2.
  ASSERT_EQ(args.size(), 3u);
  EXPECT_EQ(args[2].AsString(), std::filesystem::current_path().string() + "/some/archive.json");
}

TEST_F(ConnectTest, InstructionFailureRollsBackConfiguration) {
  const std::string config = home.at(".claude.json");
  const std::string instructions = home.at(".claude/CLAUDE.md");
  // A begin marker without its end marker makes the instruction step fail after the configuration
  // has been written, which is the moment the rollback is for.
  const std::string malformed = "Mine\n<!-- BEGIN KEST MEMORY -->\n";
  TempHome::write(instructions, malformed);
  const std::string want = instructions + " has malformed Kest markers; left unchanged";

  // The configuration did not exist: it is removed again.
  auto r = Install("claude-code", options);
  ASSERT_FALSE(r.has_value());
  // The message is the instruction error alone; a failed rollback would have wrapped it in a
  // longer text.
  EXPECT_EQ(r.error().message(), want);
  EXPECT_FALSE(TempHome::exists(config));

  // It existed: it holds exactly its old bytes.
  const std::string before = "{\"numStartups\": 3.0, \"b\": 1, \"a\": 2}";
  TempHome::write(config, before);
  r = Install("claude-code", options);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), want);
  EXPECT_EQ(TempHome::read(config), before);
  EXPECT_EQ(TempHome::read(instructions), malformed);
}

TEST_F(ConnectTest, DisconnectRemovesBlockWithoutConfiguration) {
  TempHome::write(home.at(".qwen/QWEN.md"), "Mine\n\n" + kBlock);
  auto r = Disconnect("qwen", options);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The block does get removed, as the last check shows, but Changed covers only the
  // configuration, which held no entry.
  EXPECT_FALSE(r->Changed);
  EXPECT_EQ(r->ConfigPath, home.at(".qwen/settings.json"));
  // Disconnecting must not create a configuration file just to find nothing in it.
  EXPECT_FALSE(TempHome::exists(home.at(".qwen/settings.json")));
  EXPECT_EQ(TempHome::read(home.at(".qwen/QWEN.md")), "Mine\n");
}

TEST_F(ConnectTest, Detection) {
  EXPECT_EQ(Detected(options), std::vector<std::string>{});

  // A .claude folder alone says nothing: the file lies in the home itself.
  std::filesystem::create_directories(home.at(".claude"));
  std::filesystem::create_directories(home.at(".cursor"));
  std::filesystem::create_directories(home.at(".config/Claude"));
  // For these two clients the folder is enough, with no configuration file in it. The result is in
  // alphabetical order, unlike Supported(), which lists cursor before claude-desktop.
  EXPECT_EQ(Detected(options), (std::vector<std::string>{"claude-desktop", "cursor"}));

  TempHome::write(home.at(".claude.json"), "{}");
  // Neither codex nor qwen has a folder in this home, so the command is the only thing that can
  // reveal them.
  home.addCommand("codex");
  home.addCommand("qwen");
  EXPECT_EQ(Detected(options), (std::vector<std::string>{"claude-code", "claude-desktop", "codex", "cursor", "qwen"}));
}

TEST_F(ConnectTest, DetectionByCommandNeedsAnExecutableFile) {
  const std::string bin = home.at("path-bin");
  // The name matches but the file has no execute permission, so it must not count as a command.
  // This proves something only while path-bin is among the folders searched.
  TempHome::write(bin + "/codex", "not executable");
  std::filesystem::create_directories(bin + "/qwen");  // a folder is no program
  EXPECT_EQ(Detected(options), std::vector<std::string>{});
  home.addCommand("claude");
  // The claude command stands for claude-code alone; claude-desktop must not be reported because
  // of it.
  EXPECT_EQ(Detected(options), std::vector<std::string>{"claude-code"});
}

class ExecutableTest : public ::testing::Test {
 protected:
  // Declared first because source and target are built from it.
  TempHome home;
  std::string source = home.at("build/kest");
  std::string target = home.at(".kest/bin/kest");

  ConnectOptions optionsFor(const std::string& exe) {
    ConnectOptions o;
    o.HomeDir = home.path();
    o.Executable = exe;
    return o;
  }
};

TEST_F(ExecutableTest, CopiesProgramPrivately) {
  // The length is given because a plain C string would end at the zero byte; 10 bytes reach as far
  // as "binar", and the check below uses the same bytes. The literal is split after \x7f since the
  // E that follows is a hex digit and would be read as part of the escape.
  TempHome::write(source, std::string("\x7f" "ELF\0binary", 10));
  auto got = PrepareExecutable(optionsFor(source));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, target);
  EXPECT_EQ(TempHome::read(target), std::string("\x7f" "ELF\0binary", 10));
  // Owner-only bits are expected on both the program and its folder, whatever mode the source file
  // has.
  EXPECT_EQ(TempHome::mode(target), 0700u);
  EXPECT_EQ(TempHome::mode(home.at(".kest/bin")), 0700u);
  EXPECT_FALSE(TempHome::exists(target + ".tmp"));

  // A newer build replaces the copy.
  TempHome::write(source, "v2");
  ASSERT_TRUE(PrepareExecutable(optionsFor(source)));
  EXPECT_EQ(TempHome::read(target), "v2");
}

TEST_F(ExecutableTest, RunningFromTheCopyCopiesNothing) {
  // The program given and the target will be this one file. Its folder is then set to 0755, so
  // that any attempt to prepare the folder would show as a change to 0700.
  TempHome::write(target, "installed");
  ::chmod(home.at(".kest/bin").c_str(), 0755);
  // Named through another spelling, and through a hard link: the same file.
  for (const std::string& exe : {home.at(".kest/./bin/../bin/kest"), home.at("link")}) {
    // The link has another path but the same inode, so only the device and inode comparison can
    // recognize it.
    if (exe == home.at("link")) std::filesystem::create_hard_link(target, exe);
    auto got = PrepareExecutable(optionsFor(exe));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // The returned path is the standard target, not the spelling that was passed in.
    EXPECT_EQ(*got, target);
    EXPECT_EQ(TempHome::read(target), "installed");
    EXPECT_FALSE(TempHome::exists(target + ".tmp"));
  }
  // Nothing was created, so nothing was tightened either.
  EXPECT_EQ(TempHome::mode(home.at(".kest/bin")), 0755u);
}

TEST_F(ExecutableTest, NamesAndFailures) {
  TempHome::write(home.at("dist/KEST.EXE"), "win");
  auto got = PrepareExecutable(optionsFor(home.at("dist/KEST.EXE")));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, home.at(".kest/bin/kest.exe"));
  EXPECT_EQ(installedName("/x/kest.Exe"), "kest.exe");
  // Only the last path component counts, so the .exe of a folder does not make a Windows name.
  EXPECT_EQ(installedName("/x.exe/kest"), "kest");

  // An existing bin folder with wider bits is tightened when it is the user's.
  std::filesystem::create_directories(home.at(".kest/bin"));
  ::chmod(home.at(".kest/bin").c_str(), 0755);
  TempHome::write(source, "x");
  ASSERT_TRUE(PrepareExecutable(optionsFor(source)));
  EXPECT_EQ(TempHome::mode(home.at(".kest/bin")), 0700u);

  auto missing = PrepareExecutable(optionsFor(home.at("gone/kest")));
  ASSERT_FALSE(missing.has_value());
  // The missing source is reported with its own path and the step that failed.
  EXPECT_EQ(missing.error().message(),
            "reading Kest executable: open " + home.at("gone/kest") + ": no such file or directory");
}

TEST(SamePath, ByInodeWhenBothExistElseByCleanedPath) {
  TempHome home;
  TempHome::write(home.at("a/file"), "x");
  std::filesystem::create_directory_symlink(home.at("a"), home.at("alias"));
  // The paths differ as text, but the symbolic link leads both to one inode.
  EXPECT_TRUE(samePath(home.at("a/file"), home.at("alias/file")));
  // Neither file exists, so the cleaned paths decide: a/../a/./none becomes a/none.
  EXPECT_TRUE(samePath(home.at("a/none"), home.at("a/../a/./none")));
  EXPECT_FALSE(samePath(home.at("a/None"), home.at("a/none")));
  // Here only one of the two exists, which also falls back to comparing paths. This expects a file
  // system that tells letter case apart; elsewhere both names would reach the same inode.
  EXPECT_FALSE(samePath(home.at("a/File"), home.at("a/file")));
}

}  // namespace
}  // namespace kest::connect
