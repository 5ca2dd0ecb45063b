/*
 * Checks splitting, field lookup, loading and start-page estimates for learning documents. The
 * split and the estimate run on text in memory, while loading runs on real files, pipes and links
 * in temporary folders. Error messages and the skip report are mostly compared as exact text, so
 * rewording one breaks a test. No PDF is written here.
 */
#include "learning/learning_pdf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "base/test_util.h"

namespace kest::learning {
namespace {

// Front and body joined give back the input in each case: delimiter lines may carry blanks or a
// CR, and both stay in front untouched.
TEST(LearningDocTest, FrontMatterAndBody) {
  struct {
    const char* text;
    const char* front;
    const char* body;
  } cases[] = {
      {"---\ntopic: T\n---\nbody\n", "---\ntopic: T\n---\n", "body\n"},
      {"  ---  \r\ntopic: T\r\n---\r\nbody", "  ---  \r\ntopic: T\r\n---\r\n", "body"},
      {"---\ntopic: T\n--- \n", "---\ntopic: T\n--- \n", ""},
      {"---\ntopic: T\n---", "---\ntopic: T\n---", ""},
      {"---\nno closing line\n", "", "---\nno closing line\n"},
      {"# Title\n---\n", "", "# Title\n---\n"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    auto [front, body] = extractFrontMatterAndBody(c.text);
    EXPECT_EQ(front, c.front) << c.text;
    EXPECT_EQ(body, c.body) << c.text;
  }
}

TEST(LearningDocTest, Fields) {
  // The first three lines are near misses: no blank after the colon, a capital, an indent. The
  // fourth matches and is trimmed; the fifth shows that the first match wins.
  const std::string text = "topic:Missing blank\nTopic: Wrong case\n topic: indented\ntopic:  Found  \ntopic: Second\n";
  EXPECT_EQ(parseFrontMatterField(text, "topic"), "Found");
  EXPECT_EQ(parseFrontMatterField(text, "date"), "");

  testing::TempDir dir;
  testing::writeFile(
      dir.file("a.md"),
      "---\nsession: 7\nrelated: [b, c]\n---\n\n# Body\ndate: 2025-03-07 from the body\ntopic: not here\n");
  auto doc = loadLearning(dir.path(), "a");
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc->fileName, "a.md");
  EXPECT_EQ(doc->topic, "");  // looked for in the front matter only
  EXPECT_EQ(doc->date, "2025-03-07 from the body");
  EXPECT_EQ(doc->session, "7");
  EXPECT_EQ(doc->related, "[b, c]");
  EXPECT_EQ(doc->body, "# Body\ndate: 2025-03-07 from the body\ntopic: not here");

  auto missing = loadLearning(dir.path(), "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "learning \"nope\" not found in .kest/learnings/");
  // A plain open of a FIFO for reading waits for a writer, so a loader that did this would hang
  // the test instead of failing it.
  ASSERT_EQ(::mkfifo(dir.file("fifo.md").c_str(), 0600), 0);
  auto fifo = loadLearning(dir.path(), "fifo");  // never blocks on a FIFO
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(), "reading fifo.md: not a regular file");
  // A link is not followed, whether it leads out of the folder or stays inside it.
  testing::TempDir outside;
  testing::writeFile(outside.file("secret"), "private text");
  for (const std::string& target : {outside.file("secret"), std::string("a.md")}) {
    // symlink fails when the name exists, so the link of the previous round has to go first; in
    // the first round there is nothing to remove, which is no error.
    std::filesystem::remove(dir.file("link.md"));
    ASSERT_EQ(::symlink(target.c_str(), dir.file("link.md").c_str()), 0);
    auto link = loadLearning(dir.path(), "link");
    ASSERT_FALSE(link) << target;
    EXPECT_EQ(link.error().message(), "reading link.md: not a regular file");
  }
}

TEST(LearningDocTest, AllLearningsSkipWhatCannotBeRead) {
  testing::TempDir dir;
  testing::writeFile(dir.file("b.md"), "b");
  // Written after b.md but expected first, since the result is ordered by name.
  testing::writeFile(dir.file("a.md"), "a");
  testing::writeFile(dir.file("notes.txt"), "x");
  // The suffix match is case-sensitive, and files without ".md" are passed over without a line in
  // the report.
  testing::writeFile(dir.file("upper.MD"), "x");
  // The name starts with a clear-screen sequence, which must be gone from both places where the
  // report prints it. The ESC byte also sorts before 'l', so this line comes ahead of link.md.
  ASSERT_EQ(::mkfifo(dir.file("\x1b[2Jpipe.md").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(dir.file("a.md").c_str(), dir.file("link.md").c_str()), 0);
  std::ostringstream out;
  auto docs = loadAllLearnings(dir.path(), out);
  ASSERT_TRUE(docs);
  ASSERT_EQ(docs->size(), 2u);
  EXPECT_EQ((*docs)[0].slug, "a");
  EXPECT_EQ((*docs)[1].slug, "b");
  EXPECT_EQ(out.str(),
            "  ⚠  skipping pipe.md: reading pipe.md: not a regular file\n"
            "  ⚠  skipping link.md: reading link.md: not a regular file\n");

  // An unreadable entry is only skipped, but a folder that cannot be opened fails the whole call.
  auto gone = loadAllLearnings(dir.file("missing"), out);
  ASSERT_FALSE(gone);
  EXPECT_THAT(gone.error().message(), ::testing::StartsWith("reading learnings directory: open "));
}

TEST(LearningDocTest, EstimatedStartPages) {
  auto doc = [](int lines) {
    LearningDoc d;
    // One line fewer than asked for, as "last" is the final line and has no line feed.
    for (int i = 1; i < lines; ++i) d.body += "line\n";
    d.body += "last";
    return d;
  };
  EXPECT_EQ(estimatePageStarts({doc(10), doc(80), doc(5)}), (std::vector<int>{2, 3, 6}));
  // The edge of a page: 36 lines take one page (2 to 3), but exactly 37 already take two (3 to 5).
  EXPECT_EQ(estimatePageStarts({doc(36), doc(37), doc(1)}), (std::vector<int>{2, 3, 5}));
}

}  // namespace
}  // namespace kest::learning
