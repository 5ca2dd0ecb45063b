/*
 * Runs the wiki functions against real temporary folders: one stands for the project, the other,
 * outside_, lies beside it as a target for links. The tests lay out files, links and modification
 * times, call the public functions, and compare exact text, sizes, order and permission bits. Byte
 * counts matter, since the limits are in bytes and some texts hold characters of two or three
 * bytes.
 */
#include "project/wiki.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/test_util.h"
#include "project/test_util.h"
#include "project/project_config.h"

namespace kest::project {
namespace {

namespace fs = std::filesystem;
using kest::testing::readFile;
using kest::testing::TempDir;
using kest::testing::writeFile;

using testing::modeOf;

// Sets a file's modification time to sec seconds and nsec nanoseconds after the epoch.
void setMod(const std::string& path, long sec, long nsec = 0) {
  // The first entry is the access time, the second the modification time. The order tests need
  // times set by hand, because files written in quick succession may get equal or unpredictable
  // ones.
  timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Every regular file under dir with its bytes, for "nothing changed" checks.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && !e.is_symlink()) files[e.path().string()] = readFile(e.path().string());
  }
  return files;
}

class WikiTest : public testing::ProjectDirTest {};

// The first call builds everything and reports true; the second, with `.kest` present, reports
// false even though it puts a deleted seed back.
TEST_F(WikiTest, EnsureMakesTheSkeletonOnce) {
  auto created = ensureKestWiki(dir());
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_TRUE(*created);
  for (const char* sub : {"", "/architecture", "/entities", "/decisions", "/bugs", "/learnings", "/snapshots",
                          "/contracts"}) {
    EXPECT_TRUE(fs::is_directory(at(std::string(".kest") + sub))) << sub;
    EXPECT_EQ(modeOf(at(std::string(".kest") + sub)), fs::perms::owner_all) << sub;
  }
  // Sizes are in bytes: log.md is 13 characters and two line feeds, 15, and an em dash in
  // schema.md counts as three.
  const std::pair<const char*, std::size_t> seeds[] = {
      {"index.md", 77}, {"log.md", 15}, {"memory.md", 73}, {"schema.md", 489}};
  for (const auto& [name, size] : seeds) {
    EXPECT_EQ(readFile(at(std::string(".kest/") + name)).size(), size) << name;
    EXPECT_EQ(modeOf(at(std::string(".kest/") + name)), fs::perms::owner_read | fs::perms::owner_write) << name;
  }
  EXPECT_EQ(readFile(at(".kest/log.md")), "# Session Log\n\n");
  EXPECT_EQ(readFile(at(".kest/memory.md")),
            "# Project Memory\n\nPersistent notes Kest should remember across sessions.\n");
  EXPECT_TRUE(readFile(at(".kest/schema.md")).ends_with("- **snapshots/** — point-in-time project state captures\n"));

  // The user's own text is never overwritten; a deleted seed comes back.
  writeFile(at(".kest/memory.md"), "mine\n");
  fs::remove(at(".kest/log.md"));
  created = ensureKestWiki(dir());
  ASSERT_TRUE(created);
  EXPECT_FALSE(*created);
  EXPECT_EQ(readFile(at(".kest/memory.md")), "mine\n");
  EXPECT_EQ(readFile(at(".kest/log.md")), "# Session Log\n\n");
}

TEST_F(WikiTest, EnsureNeverWritesThroughLinks) {
  // A symlinked .kest: refused, nothing made at its target.
  fs::create_symlink(outside_.path(), at(".kest"));
  auto created = ensureKestWiki(dir());
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(), "checking .kest directory: open " + at(".kest") + ": is a symbolic link");
  EXPECT_TRUE(fs::is_empty(outside_.path()));
  // The other two writers must refuse the link too, hence the second look at outside_.
  EXPECT_FALSE(appendProjectMemory(dir(), "note"));
  EXPECT_FALSE(writeKestProjectConfig(dir(), kestProjectConfig{.Model = "x"}));
  EXPECT_TRUE(fs::is_empty(outside_.path()));
  fs::remove(at(".kest"));

  // A link standing for a subfolder or a seed file is left as it is, and its target
  // keeps its mode and content.
  fs::create_directories(at(".kest"));
  fs::create_directories(outside_.file("learn"));
  // Mode 0750 differs from the 0700 that `.kest` folders get, so a change made through the link
  // would show.
  fs::permissions(outside_.file("learn"), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  fs::create_symlink(outside_.file("learn"), at(".kest/learnings"));
  // The link itself counts as an existing index.md; a check that followed it would report a
  // missing file.
  fs::create_symlink(outside_.file("index-target.md"), at(".kest/index.md"));  // dangling
  created = ensureKestWiki(dir());
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_TRUE(fs::is_symlink(at(".kest/learnings")));
  EXPECT_EQ(modeOf(outside_.file("learn")),
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_FALSE(fs::exists(outside_.file("index-target.md")));
}

// A plain file is neither missing nor a link, so the first check passes and the failure comes from
// making the folder, hence "creating" and not "checking".
TEST_F(WikiTest, EnsureReportsWhatItCouldNotMake) {
  writeFile(at(".kest"), "a file");
  auto created = ensureKestWiki(dir());
  ASSERT_FALSE(created);
  EXPECT_TRUE(created.error().message().starts_with("creating " + at(".kest") + ": ")) << created.error().message();
}

TEST(MarkdownTitle, FirstHeadingOrFallback) {
  struct Case {
    std::string text;
    std::string want;
  };
  // "###" is a heading without words and gives an empty title rather than the fallback; "#word"
  // needs no space. In the last case trimming takes the tab in front and the carriage return at
  // the end.
  const Case cases[] = {
      {"# Retry policy\nbody", "Retry policy"},
      {"intro\n  ## Deep  heading  \n# later", "Deep  heading"},
      {"###\ntext", ""},
      {"#word", "word"},
      {"no heading at all", "fallback.md"},
      {"", "fallback.md"},
      {"\t#\tTabbed\r\n", "Tabbed"},
  };
  for (const Case& c : cases) EXPECT_EQ(markdownTitle(c.text, "fallback.md"), c.want) << c.text;
}

// The path must match in full: a memory.md in a subfolder and a capital letter both fall to 10,
// while a backslash is read as a slash.
TEST(KestDocPriority, OnlyTheFourSeedsRankFirst) {
  EXPECT_EQ(kestDocPriority(".kest/memory.md"), 0);
  EXPECT_EQ(kestDocPriority(".kest\\index.md"), 1);
  EXPECT_EQ(kestDocPriority(".kest/schema.md"), 2);
  EXPECT_EQ(kestDocPriority(".kest/log.md"), 3);
  EXPECT_EQ(kestDocPriority(".kest/decisions/memory.md"), 10);
  EXPECT_EQ(kestDocPriority(".kest/Memory.md"), 10);
}

TEST_F(WikiTest, DocsComeInRankThenNewestThenPathOrder) {
  fs::create_directories(at(".kest/learnings"));
  fs::create_directories(at(".kest/decisions/snapshots"));
  fs::create_directories(at(".kest/runs"));
  writeFile(at(".kest/memory.md"), "# Memory\n");
  writeFile(at(".kest/log.md"), "log\n");
  writeFile(at(".kest/learnings/old.md"), "# Old\n");
  writeFile(at(".kest/learnings/new.MD"), "# New\n");
  writeFile(at(".kest/decisions/b.md"), "b\n");
  writeFile(at(".kest/decisions/a.md"), "a\n");
  writeFile(at(".kest/decisions/memory.md"), "not the memory\n");
  writeFile(at(".kest/decisions/notes.txt"), "not markdown\n");
  // The exclusion goes by folder name at any depth, so this one below decisions is skipped like
  // runs at the top.
  writeFile(at(".kest/decisions/snapshots/hidden.md"), "never read\n");
  writeFile(at(".kest/runs/ledger.md"), "never read\n");
  writeFile(outside_.file("id_ed25519.md"), "PRIVATE KEY\n");
  fs::create_symlink(outside_.file("id_ed25519.md"), at(".kest/learnings/notes.md"));
  fs::create_symlink(outside_.path(), at(".kest/linked"));
  setMod(at(".kest/memory.md"), 100);
  // Much newer than memory.md, yet listed after it, because rank is compared before time.
  setMod(at(".kest/log.md"), 5000);
  setMod(at(".kest/learnings/old.md"), 1000, 1);
  setMod(at(".kest/learnings/new.MD"), 1000, 2);  // newer by one nanosecond
  // Equal times leave the path to decide, so a.md comes before b.md although it was written
  // second.
  setMod(at(".kest/decisions/b.md"), 900);
  setMod(at(".kest/decisions/a.md"), 900);
  setMod(at(".kest/decisions/memory.md"), 800);

  std::vector<std::string> rels;
  for (const kestDoc& d : kestMarkdownDocs(dir(), 0)) rels.push_back(d.Rel);
  // Ranks 0 and 3 lead. The other five share rank 10 and follow by time: 1000 s and 2 ns, 1000 s
  // and 1 ns, 900, 900 and 800.
  EXPECT_EQ(rels, (std::vector<std::string>{".kest/memory.md", ".kest/log.md", ".kest/learnings/new.MD",
                                            ".kest/learnings/old.md", ".kest/decisions/a.md", ".kest/decisions/b.md",
                                            ".kest/decisions/memory.md"}));
  auto docs = kestMarkdownDocs(dir(), 0);
  EXPECT_EQ(docs[2].Title, "New");
  // "a\n" has no heading, so the file name serves as title; its size is the letter and the line
  // feed.
  EXPECT_EQ(docs[4].Title, "a.md");
  EXPECT_EQ(docs[4].Size, 2);
  EXPECT_EQ(docs[2].Mod, Time::FromUnix(1000, 2));
  EXPECT_TRUE(kestMarkdownDocs(outside_.path(), 0).empty());  // no .kest at all
}

TEST_F(WikiTest, BodiesAreCutAtACharacterBoundary) {
  fs::create_directories(at(".kest"));
  writeFile(at(".kest/index.md"), "# T\n" + std::string("ééé"));  // 4 + 6 bytes
  struct Case {
    std::int64_t limit;
    std::string want;
  };
  // At limit 9 the text ends after 8 bytes, since the ninth is the first half of the third é.
  // Limit 10 equals the file's size, so no dots are added.
  const Case cases[] = {
      {0, "# T\néé" "é"},
      {-1, "# T\nééé"},
      {10, "# T\nééé"},
      {9, "# T\néé..."},
      {7, "# T\né..."},  // 7 bytes would end inside the second é
      {1, "#..."},
  };
  for (const Case& c : cases) {
    auto docs = kestMarkdownDocs(dir(), c.limit);
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0].Body, c.want) << c.limit;
    EXPECT_EQ(docs[0].Size, 10);
  }
}

TEST_F(WikiTest, ContextJoinsInstructionsAndWikiWithinBudget) {
  EXPECT_EQ(loadProjectContext(dir()), "");

  // Needs a file system that tells case apart, or the second write would replace the first.
  // KEST.md is tried first and ends the search.
  writeFile(at("KEST.md"), "upper");
  writeFile(at("kest.md"), "lower");
  fs::create_directories(at(".kest"));
  writeFile(at(".kest/memory.md"), "remember");
  EXPECT_EQ(loadProjectContext(dir()),
            "### Project instructions (KEST.md)\nupper\n### Project wiki: .kest/memory.md\nremember\n");

  // The heading keeps saying KEST.md whichever name was read.
  fs::remove(at("KEST.md"));
  EXPECT_EQ(loadProjectContext(dir()),
            "### Project instructions (KEST.md)\nlower\n### Project wiki: .kest/memory.md\nremember\n");

  // 30000 bytes of instructions: the first 24576, then "...".
  writeFile(at("KEST.md"), std::string(30000, 'k'));
  std::string ctx = loadProjectContext(dir());
  EXPECT_TRUE(ctx.starts_with("### Project instructions (KEST.md)\n" + std::string(24576, 'k') + "...\n### "));
}

TEST_F(WikiTest, ContextBudgetLeavesOutWhatDoesNotFit) {
  fs::create_directories(at(".kest/learnings"));
  // Seven documents of 16000 bytes, newest first: a0 … a6. The budget of 98304 bytes
  // is crossed inside the seventh.
  for (int i = 0; i < 8; ++i) {
    const std::string path = at(".kest/learnings/a" + std::to_string(i) + ".md");
    writeFile(path, std::string(16000, static_cast<char>('a' + i)));
    // Each file is a second older than the one before, which fixes the order.
    setMod(path, 10000 - i);
  }
  // Each of the first six takes a 40-byte header, 16000 bytes and a line feed: 16041 together,
  // 96246 in all. The seventh header makes it 96286, which leaves room for 2018 bytes of a6; a7 is
  // not begun.
  std::string ctx = loadProjectContext(dir());
  const std::string header0 = "### Project wiki: .kest/learnings/a0.md\n";
  EXPECT_TRUE(ctx.starts_with(header0 + std::string(16000, 'a') + "\n"));
  EXPECT_NE(ctx.find("### Project wiki: .kest/learnings/a6.md\n"), std::string::npos);
  EXPECT_EQ(ctx.find("a7.md"), std::string::npos);
  EXPECT_TRUE(ctx.ends_with("...\n"));
  // Cut exactly at the budget, then "..." and the line feed.
  EXPECT_EQ(ctx.size(), kContextBudget + 4);

  // A document of 20000 bytes is cut to 16384 bytes and "..." before the budget.
  TempDir other;
  fs::create_directories(other.file(".kest"));
  writeFile(other.file(".kest/index.md"), std::string(20000, 'x'));
  EXPECT_EQ(loadProjectContext(other.path()),
            "### Project wiki: .kest/index.md\n" + std::string(16384, 'x') + "...\n");
}

TEST_F(WikiTest, ContextNeverLeavesTheProject) {
  writeFile(outside_.file("id_ed25519"), "PRIVATE KEY");
  fs::create_symlink(outside_.file("id_ed25519"), at("KEST.md"));
  writeFile(at("docs/kest-notes.md"), "inside link target");
  // KEST.md is refused because its real path is outside, so the search goes on to kest.md, whose
  // link ends inside the project and is read.
  fs::create_symlink("docs/kest-notes.md", at("kest.md"));
  fs::create_directories(at(".kest/learnings"));
  fs::create_symlink(outside_.file("id_ed25519"), at(".kest/learnings/notes.md"));
  const std::string ctx = loadProjectContext(dir());
  EXPECT_EQ(ctx.find("PRIVATE KEY"), std::string::npos);
  // The exact text shows that the linked wiki page added not even a header.
  EXPECT_EQ(ctx, "### Project instructions (KEST.md)\ninside link target\n");

  // A symlinked .kest reads as no wiki at all.
  TempDir cloned;
  fs::create_directories(outside_.file("wiki"));
  writeFile(outside_.file("wiki/memory.md"), "PRIVATE KEY");
  // The target holds a real memory.md, so the empty results below come from refusing the link, not
  // from a lack of content.
  fs::create_symlink(outside_.file("wiki"), cloned.file(".kest"));
  EXPECT_EQ(loadProjectContext(cloned.path()), "");
  EXPECT_EQ(projectMemory(cloned.path()), "No project memory yet. Use `kest init`, then `/remember <note>`.");
  EXPECT_TRUE(kestMarkdownDocs(cloned.path(), 0).empty());
}

TEST_F(WikiTest, ProjectMemoryShowsAndAppends) {
  EXPECT_EQ(projectMemory(dir()), "No project memory yet. Use `kest init`, then `/remember <note>`.");
  // Neither `.kest` nor memory.md exists yet: the call makes both, writes the seed and trims the
  // note.
  ASSERT_TRUE(appendProjectMemory(dir(), "  prefer tabs \n"));
  EXPECT_EQ(readFile(at(".kest/memory.md")),
            "# Project Memory\n\nPersistent notes Kest should remember across sessions.\n\n- prefer tabs\n");
  EXPECT_EQ(modeOf(at(".kest")), fs::perms::owner_all);
  EXPECT_EQ(modeOf(at(".kest/memory.md")), fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(appendProjectMemory(dir(), "second"));
  EXPECT_TRUE(readFile(at(".kest/memory.md")).ends_with("- prefer tabs\n\n- second\n"));
  EXPECT_TRUE(projectMemory(dir()).ends_with("- second"));

  writeFile(at(".kest/memory.md"), "\n  \n\t\n");
  EXPECT_EQ(projectMemory(dir()), "Project memory is empty.");

  // A memory.md that links out is never appended through.
  writeFile(outside_.file("target"), "outside");
  fs::remove(at(".kest/memory.md"));
  fs::create_symlink(outside_.file("target"), at(".kest/memory.md"));
  // The link counts as an existing file, so no seed is written; the append then fails on opening,
  // and the target keeps its text.
  auto s = appendProjectMemory(dir(), "leak");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "open " + at(".kest/memory.md") + ": is a symbolic link");
  EXPECT_EQ(readFile(outside_.file("target")), "outside");
}

}  // namespace
}  // namespace kest::project
