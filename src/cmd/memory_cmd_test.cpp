/*
 * Tests the memory actions by calling them with option structs and comparing the text they write
 * or the errors they return. Each test gets a temporary directory of its own; several build
 * conversations in code, save them to an archive there and run an action on it. Two tests change
 * HOME or the current directory, which belong to the whole process, so the tests must not run at
 * the same time inside one process.
 */
#include "cmd/memory_cmd.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "archive/scope.h"
#include "archive/store.h"
#include "base/time.h"
#include "config/config.h"
#include "search/index_disk.h"

namespace kest::cmd {
namespace {

namespace fs = std::filesystem;

class MemoryActionsTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the XXXXXX in place, so the template must be a writable string and holds the
  // real directory name only after the call. The archive path is only named here; the file does
  // not exist until a test creates it, which gives tests of a missing archive their starting
  // point.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kest-memory-actions-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    store_ = (dir_ / "archive.json").string();
  }
  void TearDown() override {
    // The overload with an error code keeps a failed removal from throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A failed assertion returns from this helper only: the test is marked as failed, but its body
  // goes on after the call.
  void save(std::vector<archive::Conversation> conversations) {
    archive::Store store;
    store.Conversations = std::move(conversations);
    ASSERT_TRUE(archive::Save(store_, &store));
  }

  // The title, source file, digest and message ids all derive from the conversation id, so
  // expected output can be written by hand. Id c with four texts gets messages c-m0 to c-m3, one
  // second apart, with the roles taking turns from user. The workspace id stays empty unless a
  // test sets it.
  static archive::Conversation conversation(std::string provider, std::string collection, std::string id,
                                            std::vector<std::string> texts) {
    archive::Conversation c;
    c.ID = std::move(id);
    c.Provider = std::move(provider);
    c.Collection = std::move(collection);
    c.Title = "Title of " + c.ID;
    c.UpdatedAt = Time::FromUnix(1700000000);
    c.SourceFile = "/exports/" + c.ID + ".json";
    c.SourceID = "digest-" + c.ID;
    int n = 0;
    for (std::string& t : texts) {
      c.Messages.push_back({c.ID + "-m" + std::to_string(n), n % 2 ? "assistant" : "user", std::move(t),
                            Time::FromUnix(1700000000 + n)});
      ++n;
    }
    return c;
  }

  // The limit is set because the struct's own default of 0 is refused, and allProjects so that
  // results do not depend on the directory the tests run in.
  MemorySearchOptions search(std::vector<std::string> args) const {
    MemorySearchOptions o;
    o.store = store_;
    o.limit = 6;
    o.allProjects = true;
    o.args = std::move(args);
    return o;
  }

  fs::path dir_;
  std::string store_;
};

// Gives success a text of its own, so that an action that wrongly succeeds fails the comparison
// readably instead of having an absent error read.
std::string errorOf(const Status& s) { return s ? "<no error>" : s.error().message(); }

TEST_F(MemoryActionsTest, StorePathRules) {
  const char* saved = std::getenv("HOME");
  // Copied before setenv, since the pointer from getenv may stop being valid once the variable
  // changes.
  const std::string home = saved ? saved : "";
  ::setenv("HOME", dir_.c_str(), 1);
  EXPECT_EQ(*config::KestDir(), (dir_ / ".kest").string());
  EXPECT_EQ(*resolvedMemoryStore(""), (dir_ / ".kest" / "archive.json").string());
  EXPECT_EQ(*resolvedMemoryStore("/x/../y/a.json"), "/y/a.json");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(*resolvedMemoryStore("rel.json"), std::string(cwd) + "/rel.json");
  ::setenv("HOME", home.c_str(), 1);
}

TEST_F(MemoryActionsTest, SearchListing) {
  const std::string long300 = "tomato start " + std::string(287, 'x');  // 300 code points
  // The first 12 code points and 268 more make exactly 280, the longest text that is shown uncut.
  const std::string exact280 = "tomato edge " + std::string(268, 'y');
  // 280 code points once collapsed, then white space only: not cut.
  const std::string spaced280 = "tomato\n\n  wide " + std::string(268, 'w') + " \t\n ";
  // The hits cover the edges of the snippet: c1 has mixed white space to collapse, c2 and c6 are
  // too long, c3 and c5 just fit, and c4 holds a terminal escape sequence and a carriage return.
  save({conversation("chatgpt", "work", "c1", {"tomato\n\n  plan\tfor   shade", "reply"}),
        conversation("text", "home", "c5", {spaced280}),
        conversation("text", "home", "c6", {"tomato tail " + std::string(268, 'z') + " more"}),
        conversation("claude", "home", "c2", {long300}), conversation("text", "home", "c3", {exact280}),
        conversation("kest", "home", "c4", {"tomato \x1b]52;c;aGk=\x07sneaky\r"})});

  std::ostringstream out;
  // The outer blanks and the empty second argument are trimmed away, so this searches for tomato.
  ASSERT_TRUE(runMemorySearch(search({"  tomato ", ""}), out));
  const std::string text = out.str();
  // Each entry is looked for by itself, so the test does not depend on the order in which the hits
  // are ranked.
  EXPECT_NE(text.find("[chatgpt, score "), std::string::npos) << text;
  EXPECT_NE(text.find("   tomato plan for shade\n   source: chatgpt/c1#c1-m0\n"), std::string::npos) << text;
  // The words before the run of x take 13 code points, so 264 of the x fit into the 277 kept ahead
  // of the dots.
  EXPECT_NE(text.find("   tomato start " + std::string(264, 'x') + "...\n"), std::string::npos) << text;
  EXPECT_NE(text.find("   " + exact280 + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("   tomato wide " + std::string(268, 'w') + "\n"), std::string::npos) << text;
  // 280 code points, then one more field: cut.
  EXPECT_NE(text.find("   tomato tail " + std::string(265, 'z') + "...\n"), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_NE(text.find("tomato sneaky"), std::string::npos) << text;
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix check.
  EXPECT_EQ(text.rfind("1. ", 0), 0u);
  EXPECT_NE(text.find("\n4. "), std::string::npos);

  // The index cache was written for the next search.
  EXPECT_TRUE(fs::exists(search::SearchIndexPath(store_)));

  std::ostringstream none;
  ASSERT_TRUE(runMemorySearch(search({"zebra"}), none));
  EXPECT_EQ(none.str(), "No relevant evidence found.\n");

  auto json = search({"zebra"});
  json.json = true;
  std::ostringstream empty;
  ASSERT_TRUE(runMemorySearch(json, empty));
  // The whole document is compared, which fixes the key order and the absence of white space
  // between tokens.
  EXPECT_EQ(empty.str(), R"({"schema_version":1,"query":"zebra","sufficient_evidence":false,"results":[]})" "\n");

  json.args = {"plan"};
  std::ostringstream hit;
  ASSERT_TRUE(runMemorySearch(json, hit));
  // Only the beginning is compared, so fields after the first result's provider can change without
  // breaking this check.
  EXPECT_EQ(hit.str().rfind(R"({"schema_version":1,"query":"plan","sufficient_evidence":true,"results":[{"provider":"chatgpt")", 0),
            0u)
      << hit.str();
  EXPECT_EQ(hit.str().back(), '\n');
}

TEST_F(MemoryActionsTest, SearchAndContextChecksInOrder) {
  // A directory in place of the file makes each load fail. The three flag errors below must appear
  // in spite of that, which shows that those checks come before the load.
  fs::create_directory(store_);  // an archive that cannot be read
  auto s = search({"q"});
  EXPECT_EQ(errorOf(runMemorySearch(search({"", "  "}), std::cout)), "query cannot be empty");
  s.limit = 0;
  EXPECT_EQ(errorOf(runMemorySearch(s, std::cout)), "--limit must be at least 1");
  s.limit = 6;
  s.collection = "work";
  EXPECT_EQ(errorOf(runMemorySearch(s, std::cout)), "--all-projects cannot be combined with --collection");
  s.collection.clear();
  const std::string loadError = errorOf(runMemorySearch(s, std::cout));
  EXPECT_EQ(loadError.rfind("reading memory store: ", 0), 0u) << loadError;

  MemoryContextOptions c;
  c.store = store_;
  c.limit = 6;
  c.allProjects = true;
  c.maxChars = 999;
  c.args = {"q"};
  // The archive is read before --max-chars is checked.
  EXPECT_EQ(errorOf(runMemoryContext(c, std::cout)), loadError);
  // With the directory gone the archive is merely missing and loads as empty, so the 999 is now
  // what fails.
  fs::remove(store_);
  EXPECT_EQ(errorOf(runMemoryContext(c, std::cout)), "--max-chars must be at least 1000");
  // The smallest value accepted. The pack has some text even though the archive holds nothing.
  c.maxChars = 1000;
  std::ostringstream pack;
  ASSERT_TRUE(runMemoryContext(c, pack));
  EXPECT_FALSE(pack.str().empty());
}

TEST_F(MemoryActionsTest, ScopeOfTheCurrentDirectory) {
  const fs::path demo = dir_ / "demo";
  fs::create_directory(demo);
  // Two conversations share the collection demo but differ in workspace, and the third is in
  // another collection, so the three scopes give three different counts: 1, 2 and 3.
  auto here = conversation("chatgpt", "demo", "here", {"shared word here"});
  here.WorkspaceID = archive::WorkspaceID(demo.string());
  auto elsewhere = conversation("chatgpt", "demo", "elsewhere", {"shared word elsewhere"});
  elsewhere.WorkspaceID = archive::WorkspaceID("/some/other/demo");
  auto other = conversation("chatgpt", "other", "other", {"shared word in another project"});
  save({here, elsewhere, other});

  const fs::path saved = fs::current_path();
  // The default scope is read from the working directory, whose path must give the same workspace
  // id as demo.string() did above.
  fs::current_path(demo);
  // Each hit has one # in its source line and nothing else in these conversations contains one, so
  // counting that character counts the hits.
  auto count = [&](MemorySearchOptions o) {
    std::ostringstream out;
    EXPECT_TRUE(runMemorySearch(o, out));
    const std::string s = out.str();
    return std::count(s.begin(), s.end(), '#');
  };
  auto o = search({"shared"});
  o.allProjects = false;
  EXPECT_EQ(count(o), 1);  // this workspace of demo
  o.collection = "demo";
  EXPECT_EQ(count(o), 2);  // demo in every workspace
  o.collection.clear();
  o.allProjects = true;
  EXPECT_EQ(count(o), 3);
  // All three conversations come from chatgpt, so another provider finds nothing even across all
  // projects.
  o.from = "claude";
  EXPECT_EQ(count(o), 0);
  // Moved back before TearDown, which would otherwise remove the directory the process is standing
  // in.
  fs::current_path(saved);
}

TEST_F(MemoryActionsTest, StatsAndSource) {
  // Nothing has been saved yet, so the totals are zero and no provider lines are printed.
  std::ostringstream empty;
  ASSERT_TRUE(runMemoryStats({.store = store_}, empty));
  EXPECT_EQ(empty.str(), "0 conversations, 0 messages\nstore: " + store_ + "\n");

  // The messages add up to 1 + 2 + 4 + 1 = 8. Providers are counted by conversation across
  // collections, so claude gets 2, and it sorts ahead of claude-code because a prefix comes first.
  save({conversation("claude-code", "p", "a", {"1"}), conversation("claude", "p", "b", {"1", "2"}),
        conversation("chatgpt", "p", "c", {"1", "2", "3", "4"}), conversation("claude", "q", "d", {"1"})});
  std::ostringstream stats;
  ASSERT_TRUE(runMemoryStats({.store = store_}, stats));
  EXPECT_EQ(stats.str(), "4 conversations, 8 messages\n  chatgpt: 1\n  claude: 2\n  claude-code: 1\nstore: " + store_ +
                             "\n");

  std::ostringstream whole;
  ASSERT_TRUE(runMemorySource({.store = store_, .args = {"b"}}, whole));
  EXPECT_EQ(whole.str(),
            "# Title of b\n\nProvider: claude | Collection: p | Conversation: b | Import digest: digest-b\n"
            "Imported from: /exports/b.json\n\n[b-m0] user:\n1\n\n[b-m1] assistant:\n2\n\n");

  // The window reaches one message to each side of c-m2, so c-m0 must be left out.
  std::ostringstream window;
  ASSERT_TRUE(runMemorySource({.store = store_, .args = {"c", "c-m2"}}, window));
  const std::string w = window.str();
  EXPECT_EQ(w.find("[c-m0]"), std::string::npos);
  EXPECT_NE(w.find("[c-m1] assistant:\n2\n\n[c-m2] user:\n3\n\n[c-m3] assistant:\n4\n\n"), std::string::npos) << w;

  EXPECT_EQ(errorOf(runMemorySource({.store = store_, .args = {"zzz"}}, std::cout)),
            R"(source not found for conversation "zzz")");
  EXPECT_EQ(errorOf(runMemorySource({.store = store_, .args = {"c", "nope"}}, std::cout)),
            R"(source not found for conversation "c")");
}

// The text listings strip what a terminal would act on, as every other printer
// does: escape sequences, C0 and C1 controls, bidirectional overrides, and a byte
// that is not UTF-8 (shown as U+FFFD).
TEST_F(MemoryActionsTest, ListingsAreTerminalSafe) {
  // Stats prints the store path, so the file name itself carries a bad byte and an escape
  // sequence. The byte turns into U+FFFD and the sequence disappears.
  const std::string store = (dir_ / "odd\xff\x1b[2Jname.json").string();
  archive::Store saved;
  // The literal is split ahead of 1m because a hex escape takes in each hex digit that follows, so
  // the 1 would otherwise become part of it.
  archive::Conversation c = conversation("claude", "p", "b", {"admin\u202egnp.exe\x1b]0;x\x07 \xc2\x9b" "1m done\r\n"});
  c.SourceFile = "/exports/\xfe.json";
  saved.Conversations = {c};
  ASSERT_TRUE(archive::Save(store, &saved));

  std::ostringstream stats;
  ASSERT_TRUE(runMemoryStats({.store = store}, stats));
  EXPECT_EQ(stats.str(), "1 conversations, 1 messages\n  claude: 1\nstore: " + (dir_ / "odd\ufffdname.json").string() +
                             "\n");

  std::ostringstream source;
  ASSERT_TRUE(runMemorySource({.store = store, .args = {"b"}}, source));
  // The two bytes before 1m encode the C1 control U+009B; it goes alone and leaves 1m as plain
  // text. The carriage return goes but the text's own newline stays, so three newlines end the
  // output: one from the message and two from the format.
  EXPECT_EQ(source.str(),
            "# Title of b\n\nProvider: claude | Collection: p | Conversation: b | Import digest: digest-b\n"
            "Imported from: /exports/\ufffd.json\n\n[b-m0] user:\nadmingnp.exe 1m done\n\n\n");
}

// Importing the same export again must refresh both conversations and leave the totals at 2 and 3,
// which shows that the merge matches them to the stored ones instead of adding copies.
TEST_F(MemoryActionsTest, ImportTwice) {
  const std::string input = std::string(KEST_SOURCE_DIR) + "/tests/fixtures/imports/chatgpt_branches.json";
  MemoryImportOptions o{.store = store_, .format = "auto", .collection = "garden", .args = {input}};
  std::ostringstream first;
  ASSERT_TRUE(runMemoryImport(o, first));
  EXPECT_EQ(first.str(), "Imported 2 conversations (2 added, 0 refreshed).\nArchive: 2 conversations, 3 messages at " +
                             store_ + "\n");
  std::ostringstream second;
  ASSERT_TRUE(runMemoryImport(o, second));
  EXPECT_EQ(second.str(), "Imported 2 conversations (0 added, 2 refreshed).\nArchive: 2 conversations, 3 messages at " +
                              store_ + "\n");
  auto stored = archive::Load(store_);
  ASSERT_TRUE(stored);
  // The collection comes from the option, while the workspace id stays empty: an import ties its
  // conversations to no directory.
  for (const auto& c : stored->Conversations) {
    EXPECT_EQ(c.Collection, "garden");
    EXPECT_EQ(c.WorkspaceID, "");
  }
}

}  // namespace
}  // namespace kest::cmd
