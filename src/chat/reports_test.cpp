/*
 * Checks the reports against real files in a temporary project, mostly by comparing the exact text
 * a user would see. The fixture turns colour off and supplies helpers that write files and set
 * their times, since several reports sort by modification time. Where a fixed expectation would
 * prove little, the expected result comes from another source: the wiki's own reader, a plain
 * string search or the snapshot list. Some tests change the time zone or the working directory of
 * the whole process and set them back at their end.
 */
#include "chat/reports.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "base/test_util.h"
#include "base/text.h"
#include "display/style.h"
#include "project/wiki.h"
#include "snapshot/snapshot.h"

namespace kest::chat {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// googletest builds a new fixture for each test, so each one starts with its own directory and
// without records left by another.
class ReportsTest : public ::testing::Test {
 protected:
  // Snapshot hashes and errors are rendered through styles. With colour on, their escape sequences
  // would break the exact comparisons below.
  void SetUp() override { display::SetColorEnabled(false); }

  void write(const std::string& rel, const std::string& text) { testing::writeFile(dir_.file(rel), text); }

  // Sets a file's modification time to second s after a fixed moment.
  void touch(const std::string& rel, int s) {
    // Access and modification time are both set. Files written one after another can otherwise get
    // times too close to order them; here a larger s is always the newer file.
    timespec t[2] = {{1700000000 + s, 0}, {1700000000 + s, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, dir_.file(rel).c_str(), t, 0), 0);
  }

  // Has to be declared before project_, which refers to a string inside it, because members are
  // initialised in the order of declaration.
  testing::TempDir dir_;
  const std::string& project_ = dir_.path();
};

TEST_F(ReportsTest, StatusCountsRecords) {
  // Sets up the four starting documents, which is why the count below is 4 while there are still
  // no notes.
  ASSERT_TRUE(project::ensureKestWiki(project_));
  // The two meters are summed and grouped: 1200 + 34 prints as 1,234.
  SessionStatus session{
      .running = false, .engine = "anthropic", .permission = "ask", .inputTokens = 1200, .outputTokens = 34};
  EXPECT_EQ(projectStatus(session, project_),
            "status:\n  state: idle\n  engine: anthropic\n  permission: ask\n  session billed tokens: 1,234\n"
            "  wiki docs: 4\n  memory notes: 0\n  verification ledgers: 0\n  audit entries: 0");

  ASSERT_TRUE(project::appendProjectMemory(project_, "first"));
  ASSERT_TRUE(project::appendProjectMemory(project_, "second"));
  write(".kest/runs/verify-1.json", "{}");
  write(".kest/runs/verify-2.JSON", "{}");  // counted here, though /runs lists only ".json"
  write(".kest/runs/notes.txt", "");
  // A folder with a ledger's name must not count. With notes.txt also left out, two of the four
  // entries in runs remain.
  fs::create_directories(dir_.file(".kest/runs/dir.json"));
  // Six lines, three of them blank: an empty one, one of spaces and one holding only a no-break
  // space, which trimming removes as well.
  write(".kest/audit.jsonl", "{}\n\n   \n{}\n\u00a0\n{}");
  session.running = true;
  std::string status = projectStatus(session, project_);
  EXPECT_THAT(status, HasSubstr("  state: running\n"));
  EXPECT_THAT(status, HasSubstr("  memory notes: 2\n  verification ledgers: 2\n  audit entries: 3"));
  EXPECT_EQ(verificationRuns(project_, 10).find("verify-2.JSON"), std::string::npos);
}

TEST_F(ReportsTest, WikiIndexListsInWalkOrderUpToTheLimit) {
  EXPECT_EQ(wikiIndex(project_, 40), "No Kest wiki documents yet. Run `kest init` to create .kest/.");
  ASSERT_TRUE(project::ensureKestWiki(project_));
  EXPECT_EQ(wikiIndex(project_, 40),
            "wiki documents (4):\n"
            "   1.  .kest/memory.md                           73 B  Project Memory\n"
            "   2.  .kest/index.md                            77 B  Project Wiki\n"
            "   3.  .kest/schema.md                           489 B  Wiki Schema\n"
            "   4.  .kest/log.md                              15 B  Session Log");
  // With the four starting documents this makes 49, so a limit of 40 leaves room for 36 notes: n44
  // down to n9.
  for (int i = 0; i < 45; ++i) {
    write(".kest/learnings/n" + std::to_string(i) + ".md", "# Note " + std::to_string(i) + "\n");
    touch(".kest/learnings/n" + std::to_string(i) + ".md", i);
  }
  std::string index = wikiIndex(project_, 40);
  EXPECT_THAT(index, ::testing::StartsWith("wiki documents (40):\n"));
  EXPECT_THAT(index, HasSubstr("\n   5.  .kest/learnings/n44.md                    10 B  Note 44\n"));  // newest first
  // n5 is among the nine oldest notes that fall past the limit.
  EXPECT_THAT(index, Not(HasSubstr("n5.md")));
  // The heading and 40 entries are joined by 40 line feeds, and there is none at the end.
  EXPECT_EQ(std::count(index.begin(), index.end(), '\n'), 40);

  // Long paths and titles are cut; padding counts characters, not bytes.
  write(".kest/bugs/" + std::string(50, 'b') + ".md", "# " + std::string(80, 't') + "\n");
  // The title carries a terminal sequence that sets the window title and must vanish from the
  // list. The literal is in two parts because the A of "Accent" is a hex digit and would otherwise
  // be read as part of \x07.
  write(".kest/bugs/é.md",
        "# \x1b]0;title\x07"
        "Accent\n");
  index = wikiIndex(project_, 100);
  // ".kest/bugs/" is 11 bytes, so a cut at 40 leaves 29 of the b's. With the ellipsis the path is
  // wider than its column, and only the two separating blanks follow.
  EXPECT_THAT(index, HasSubstr(".kest/bugs/" + std::string(29, 'b') + "…  "));
  EXPECT_THAT(index, HasSubstr(std::string(70, 't') + "…"));
  // The path has 15 characters but 16 bytes. Padding by characters adds 25 blanks; padding by
  // bytes would add 24 and shift the column.
  EXPECT_THAT(index, HasSubstr(".kest/bugs/é.md" + std::string(25, ' ') + "  "));
  EXPECT_THAT(index, HasSubstr("  Accent"));
  EXPECT_THAT(index, Not(HasSubstr("\x1b")));
}

// The reports walk the wiki on their own (to read fewer bodies); they must find the
// same documents in the same order as the wiki's own reader.
TEST_F(ReportsTest, WikiWalkMatchesTheWikiReader) {
  ASSERT_TRUE(project::ensureKestWiki(project_));
  write(".kest/learnings/a.md", "# A\n");
  write(".kest/learnings/B.MD", "# B\n");
  // This pair gets equal times further down, so the two readers must also agree on how they settle
  // a tie.
  write(".kest/learnings/same-1.md", "x");
  write(".kest/learnings/same-2.md", "x");
  write(".kest/decisions/deep/er/c.md", "# C\n");
  // Has the name of the project memory but lies in a subfolder, so it must be treated as an
  // ordinary document.
  write(".kest/decisions/memory.md", "# not the project memory\n");
  write(".kest/runs/r.md", "# run\n");
  write(".kest/bugs/snapshots/s.md", "# snap\n");
  write(".kest/bugs/notes.txt", "x");
  fs::create_directories(dir_.file(".kest/bugs/dir.md"));
  // The target lies outside .kest and is reached through a linked folder and a linked file;
  // neither way may add a document.
  write("outside/o.md", "# outside\n");
  ::symlink(dir_.file("outside").c_str(), dir_.file(".kest/linked").c_str());
  ::symlink(dir_.file("outside/o.md").c_str(), dir_.file(".kest/link.md").c_str());
  // Opening a FIFO for reading can wait for a writer, so a walk that opened it like a normal file
  // could hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(dir_.file(".kest/fifo.md").c_str(), 0600), 0);
  int i = 0;
  for (const char* rel :
       {".kest/learnings/a.md", ".kest/learnings/B.MD", ".kest/decisions/deep/er/c.md", ".kest/decisions/memory.md"}) {
    touch(rel, ++i);
  }
  touch(".kest/learnings/same-1.md", 100);
  touch(".kest/learnings/same-2.md", 100);

  std::string expected;
  int n = 0;
  // The expected list is built from the wiki's own reader and not typed out, so the test holds the
  // two walks together whatever order they use.
  for (const project::kestDoc& doc : project::kestMarkdownDocs(project_, 0)) {
    ++n;
    expected += "\n  " + std::string(n < 10 ? " " : "") + std::to_string(n) + ".  " + padRight(doc.Rel, 40);
  }
  std::string listed;
  std::string index = wikiIndex(project_, 100);
  for (const auto& line : Split(index, "\n")) {
    // 47 characters are the two blanks, a two-digit number, a full stop, two blanks and the 40 of
    // the path. Sizes and titles are left out of the comparison. The heading does not start with
    // blanks and is skipped.
    if (line.starts_with("  ")) listed += "\n" + line.substr(0, 47);
  }
  EXPECT_EQ(listed, expected);
  // The four starting documents and six of those written here. The ones under runs and snapshots,
  // the text file, the folder, the links and the FIFO are not among them.
  EXPECT_EQ(n, 10);
  EXPECT_THAT(projectStatus({}, project_), HasSubstr("  wiki docs: 10\n"));
}

// The cases sit on both sides of each change of unit, where an error of one byte would show.
TEST_F(ReportsTest, DisplayBytes) {
  struct {
    std::int64_t n;
    const char* text;
  } cases[] = {{0, "0 B"},          {1023, "1023 B"},   {1024, "1.0 KB"}, {1536, "1.5 KB"}, {1048575, "1024.0 KB"},
               {1048576, "1.0 MB"}, {5 << 20, "5.0 MB"}};
  for (const auto& c : cases) EXPECT_EQ(displayBytes(c.n), c.text) << c.n;
}

TEST_F(ReportsTest, RecallScoresAndRanks) {
  EXPECT_EQ(recallWiki(project_, "  ", 8), "usage: /recall <query>");
  // With no files at all the answer is about missing documents, not about missing matches, which
  // is checked further down.
  EXPECT_EQ(recallWiki(project_, "retry", 8), "No Kest memory or wiki documents found.");
  write(".kest/learnings/retry.md", "# Retry logic\nretry logic is bounded\neach retry waits\n");
  EXPECT_EQ(recallWiki(project_, "Retry logic", 8),
            "recall matches for \"Retry logic\":\n"
            "   1.  .kest/learnings/retry.md  score:30  Retry logic\n"
            "      # Retry logic");
  EXPECT_EQ(recallWiki(project_, "nothing here", 8), "No memory/wiki matches for \"nothing here\".");

  // A title from the file name alone; equal scores: memory.md before KEST.md.
  write(".kest/decisions/budget-choice.md", "no heading here\n");
  write(".kest/memory.md", "- budget-choice noted\n");
  write("KEST.md", "budget-choice rules\n");
  std::string out = recallWiki(project_, "budget-choice", 8);
  EXPECT_THAT(out, HasSubstr("   1.  .kest/decisions/budget-choice.md  score:14  budget-choice.md\n"
                             "      (match found)"));
  // Both bodies hold the word once, as phrase and as term, for 4 + 1 points. Their order is then
  // decided by the priority of the path.
  EXPECT_LT(out.find(".kest/memory.md  score:5"), out.find("KEST.md  score:5"));

  // Case is ignored in any script; "ärger" also gives the term "rger".
  write(".kest/bugs/umlaut.md", "ÄRGER über Ärger\n");
  EXPECT_THAT(recallWiki(project_, "ärger", 8),
              HasSubstr(".kest/bugs/umlaut.md  score:10  umlaut.md\n      ÄRGER über Ärger"));

  // One-letter words give no terms; only the whole phrase counts.
  write(".kest/log.md", "a b a b\n");
  EXPECT_THAT(recallWiki(project_, "a b", 8), HasSubstr(".kest/log.md  score:8"));
}

// Recall counts occurrences sixteen bytes at a time: texts of every length around
// those blocks, letters in both cases and bytes that differ from a letter only in
// the case bit, against a plain count.
TEST_F(ReportsTest, RecallCountsLikeAPlainSearch) {
  // Few characters make matches frequent. '@' and '`' differ only in the case bit, while '-' and
  // 'x' break up the runs of letters.
  const std::string alphabet = "aA-bB@`x";
  // A fixed seed repeats the same bodies on every run, so a failure can be reproduced. It must not
  // be zero, from which this generator would yield only zeros.
  std::uint64_t seed = 12345;
  auto next = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  for (int round = 0; round < 150; ++round) {
    std::string body;
    // Lengths from 1 to 70 cover texts shorter than one block, up to four blocks, and leftovers of
    // different sizes.
    const std::size_t length = 1 + next() % 70;
    while (body.size() < length) body += alphabet[next() % alphabet.size()];
    write(".kest/d.md", body);
    // The plain count runs on this copy and steps past each match, so it too counts occurrences
    // that do not overlap.
    const std::string lower = ToLower(body);
    // "a-b" is both the phrase (4 a time) and the query's one term (1 a time); "`b"
    // is a phrase without terms, whose first byte differs from '@' only in the case bit.
    for (auto [query, needle, weight] : {std::tuple{"a-B", "a-b", 5}, std::tuple{"`B", "`b", 4}}) {
      int plain = 0;
      for (std::size_t pos = lower.find(needle); pos != std::string::npos;
           pos = lower.find(needle, pos + std::strlen(needle))) {
        ++plain;
      }
      const std::string out = recallWiki(project_, query, 8);
      // d.md is the only document, so a count of zero has to give the sentence about no matches.
      if (plain == 0) {
        EXPECT_EQ(out, "No memory/wiki matches for \"" + std::string(query) + "\".") << body;
      } else {
        // The title is the file name, which holds neither needle, so the score is a multiple of
        // the count alone: three times "a-b" gives 15.
        EXPECT_THAT(out, HasSubstr(".kest/d.md  score:" + std::to_string(weight * plain) + "  d.md")) << body;
      }
    }
  }
}

TEST_F(ReportsTest, RecallTermsAndMatchingLines) {
  EXPECT_EQ(recallTerms("Retry logic retry"), (std::vector<std::string>{"retry", "logic"}));
  EXPECT_EQ(recallTerms("a b"), std::vector<std::string>{});
  // The bytes of "ü" act as separators, while '_' and '-' belong to a term.
  EXPECT_EQ(recallTerms("grün_wald-weg x9"), (std::vector<std::string>{"gr", "n_wald-weg", "x9"}));
  // The empty keyword must be ignored, or the first line would match. The line found comes back
  // trimmed and in its own spelling.
  EXPECT_EQ(firstMatchingLine("one\n  Two Words \nthree", {"", "two"}), "Two Words");
  EXPECT_EQ(firstMatchingLine("one", {"zzz"}), "(match found)");
}

TEST_F(ReportsTest, VerificationRunsNewestFirst) {
  EXPECT_EQ(verificationRuns(project_, 10), "No verification ledgers yet. They are created after verify_app runs.");
  // The three steps give one pass, one failure and one skip; "vet" is marked as passed too, but
  // being skipped decides.
  write(".kest/runs/verify-a.json",
        R"({"time":"2025-03-07T14:05:09+02:00","passed":true,"checks":[{},{}],"steps":[)"
        R"({"name":"build","passed":true,"skipped":false},{"name":"vet","passed":true,"skipped":true},)"
        R"({"name":"test","passed":false,"skipped":false}]})");
  // This parses as JSON, yet a number where the time should be text makes the ledger count as
  // invalid.
  write(".kest/runs/verify-b.json", R"({"time":17,"passed":true})");
  // A time that does not parse is shown as written, and null steps count as none.
  write(".kest/runs/verify-c.json", R"({"time":"yesterday","passed":false,"steps":null})");
  write(".kest/runs/verify-d.json", "{\"time\": \"2025-03-0");  // being written
  // The times fall from a to d, which fixes the order of the lines expected below.
  touch(".kest/runs/verify-a.json", 4);
  touch(".kest/runs/verify-b.json", 3);
  touch(".kest/runs/verify-c.json", 2);
  touch(".kest/runs/verify-d.json", 1);

  // The same text is expected in each zone, as 14:05 belongs to the +02:00 stored in the ledger
  // and not to the local clock.
  for (const char* tz : {"UTC", "America/New_York", "Asia/Tokyo"}) {
    ::setenv("TZ", tz, 1);
    ::tzset();
    EXPECT_EQ(verificationRuns(project_, 4),
              "verification runs (last 4):\n"
              "   1.  PASS  2025-03-07 14:05  checks:2  steps:3  pass:1 fail:1 skip:1  .kest/runs/verify-a.json\n"
              "   2.  .kest/runs/verify-b.json  invalid JSON\n"
              "   3.  FAIL  yesterday  checks:0  steps:0  pass:0 fail:0 skip:0  .kest/runs/verify-c.json\n"
              "   4.  .kest/runs/verify-d.json  invalid JSON")
        << tz;
  }
  ::unsetenv("TZ");
  ::tzset();
  ::symlink("/etc/passwd", dir_.file(".kest/runs/verify-e.json").c_str());  // never followed
  // The link is listed, as its name ends like a ledger's, and is refused only when it comes to be
  // read.
  EXPECT_THAT(verificationRuns(project_, 10), HasSubstr(".kest/runs/verify-e.json  unreadable"));
}

TEST_F(ReportsTest, AuditTrailFromTheEnd) {
  EXPECT_EQ(auditTrail(project_, 12), "No audit trail yet. Tool activity is logged after agent tool calls.");
  std::string log;
  // Nineteen entries with a limit of 12 leave steps 8 to 19. If the blank line added below took a
  // place, the list would start at step 9.
  for (int i = 1; i <= 19; ++i) {
    log += R"({"input_summary":"step )" + std::to_string(i) +
           R"(","ok":true,"result_summary":"r","time":"2025-01-31T14:05:09+01:00","tool":"run_shell"})"
           "\n";
  }
  log += "   \n";  // the 20th line is blank
  write(".kest/audit.jsonl", log);
  std::string out = auditTrail(project_, 12);
  EXPECT_THAT(out, ::testing::StartsWith("tool audit (last 12):\n  - 14:05:09  OK    run_shell     step 8\n"));
  EXPECT_THAT(out, ::testing::EndsWith("  - 14:05:09  OK    run_shell     step 19"));

  // Four lines for four cases: no input summary, so the result is shown with its line feed turned
  // into a blank; text that is not JSON; a member of the wrong type; and an entry without a time
  // whose tool name holds an escape sequence.
  write(".kest/audit.jsonl",
        R"({"input_summary":"","ok":false,"result_summary":"boom\nmore","time":"later","tool":"write_file"})"
        "\n"
        "not json\n"
        R"({"tool":17})"
        "\n"
        R"({"input_summary":")" +
            std::string(120, 'x') + R"(","ok":true,"tool":"a_very_long_tool_name\u001b[2J"})");
  // The empty time leaves only its separators. The long tool name passes its 13 columns uncut,
  // while the summary is cut at 96.
  EXPECT_EQ(auditTrail(project_, 12),
            "tool audit (last 4):\n"
            "  - later  FAIL  write_file    boom more\n"
            "  - invalid audit entry\n"
            "  - invalid audit entry\n"
            "  -   OK    a_very_long_tool_name " +
                std::string(96, 'x') + "…");
}

// A log far bigger than the chunk read from its end still gives its last lines.
TEST_F(ReportsTest, AuditTrailReadsAcrossChunks) {
  std::string log;
  for (int i = 0; i < 3000; ++i) {
    // Each entry takes more than 100 bytes, so the log comes to over 300,000 and the last 200
    // entries alone to over 20,000.
    log += R"({"input_summary":"n)" + std::to_string(i) + " " + std::string(100, 'p') +
           R"(","ok":true,"time":"2025-01-31T14:05:09Z","tool":"read_file"})"
           "\n";
  }
  write(".kest/audit.jsonl", log);
  std::string out = auditTrail(project_, 200);
  EXPECT_THAT(out, ::testing::StartsWith("tool audit (last 200):\n"));
  // The last 200 of n0 to n2999 start at n2800. The blank after the number keeps the search from
  // matching a longer one.
  EXPECT_NE(out.find("  read_file     n2800 "), std::string::npos);
  EXPECT_EQ(out.find("  read_file     n2799 "), std::string::npos);
  EXPECT_NE(out.find("  read_file     n2999 "), std::string::npos);
  EXPECT_EQ(countNonEmptyLines(dir_.file(".kest/audit.jsonl")), 3000);
}

TEST_F(ReportsTest, SnapshotHistoryAndRollbackByNumber) {
  char saved[4096];
  // snapshotHistory reads the working directory, so the test has to move into the project. The old
  // directory is kept for the way back, since the move affects the whole process.
  ASSERT_NE(::getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(::chdir(project_.c_str()), 0);
  EXPECT_EQ(snapshotHistory(10), "No snapshots yet. A snapshot is taken before each agent task.");
  EXPECT_EQ(doRollback(project_, "1").text, "No snapshots available.");
  EXPECT_FALSE(doRollback(project_, "1").restored);

  write("a.txt", "one");
  ASSERT_TRUE(snapshot::CreateSnapshot(project_));
  write("a.txt", "two");
  ASSERT_TRUE(snapshot::CreateSnapshot(project_));
  auto snaps = snapshot::ListSnapshots(project_, 10);
  ASSERT_TRUE(snaps);
  ASSERT_EQ(snaps->size(), 2u);
  // The list is newest first, so index 1, shown as number 2, is the snapshot holding "one".
  const auto& older = (*snaps)[1];
  EXPECT_EQ(snapshotHistory(10), "snapshots (last 2):\n   1.  " + (*snaps)[0].Timestamp.Format("2006-01-02 15:04") +
                                     "  " + (*snaps)[0].ShortHash + "  " + (*snaps)[0].Message + "\n   2.  " +
                                     older.Timestamp.Format("2006-01-02 15:04") + "  " + older.ShortHash + "  " +
                                     older.Message);
  // "3" and "11" are well-formed but beyond the two snapshots there are; the others are not whole
  // numbers from 1 upwards. Each is quoted in the answer as typed.
  for (const char* typed : {"0", "word", "3", "11", "", "1.5"}) {
    const rollbackAnswer a = doRollback(project_, typed);
    EXPECT_EQ(a.text, std::string("Invalid number \"") + typed + "\" — use /history to see snapshots.");
    EXPECT_FALSE(a.restored);
  }
  write("a.txt", "changed");
  // The blanks around the number are trimmed before it is read.
  const rollbackAnswer done = doRollback(project_, " 2 ");
  EXPECT_EQ(done.text, "Rolled back to " + older.ShortHash + " (" + older.Message + ")");
  EXPECT_TRUE(done.restored);
  // "one" shows that the older snapshot was restored; the newer would have given "two", and no
  // restore at all "changed".
  EXPECT_EQ(testing::readFile(dir_.file("a.txt")), "one");
  ASSERT_EQ(::chdir(saved), 0);
}

// A restore that stops part way (a FIFO where the snapshot had a folder) answers
// with its error and does not count as rolled back.
TEST_F(ReportsTest, FailedRollbackSaysSo) {
  write("sub/b.txt", "one");
  ASSERT_TRUE(snapshot::CreateSnapshot(project_));
  // The snapshot's copy of the file is gone.
  auto snaps = snapshot::ListSnapshots(project_, 1);
  ASSERT_TRUE(snaps && snaps->size() == 1u);
  // The snapshot is still listed after this, so the number is accepted and the failure comes from
  // the restore itself.
  ASSERT_TRUE(std::filesystem::remove(project_ + "/.kest/snapshots/" + snaps->front().Hash + "/files/sub/b.txt"));
  const rollbackAnswer a = doRollback(project_, "1");
  // Only the start is compared, because the rest is the text of the underlying error.
  EXPECT_TRUE(a.text.starts_with("Restore failed: ")) << a.text;
  EXPECT_FALSE(a.restored);
}

TEST_F(ReportsTest, SnapshotNumbers) {
  // All cases run with a maximum of 10, so "10" and "11" test its edge. The twenty nines exceed 64
  // bits and must be refused early, not wrap round to some smaller number.
  struct {
    const char* text;
    std::optional<std::size_t> n;
  } cases[] = {{"1", 1},
               {"10", 10},
               {"+3", 3},
               {"007", 7},
               {"0", std::nullopt},
               {"11", std::nullopt},
               {"-1", std::nullopt},
               {"", std::nullopt},
               {"1x", std::nullopt},
               {"99999999999999999999", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(snapshotNumber(c.text, 10), c.n) << c.text;
}

}  // namespace
}  // namespace kest::chat
