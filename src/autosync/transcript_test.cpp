/*
 * Runs the three readers on fixtures and on files built in temporary directories, and checks the
 * whole conversation that comes out. The fixture tests fix the identities, times and message order
 * of each format; the later ones cover what the readers share, such as limits, skipped lines and
 * refused files. Expected IDs are computed with shortID from the same parts the readers use, so a
 * change of those parts shows up here. Digests are computed separately from the file's full
 * content.
 */
#include "autosync/transcript.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive/scope.h"
#include "autosync/test_support.h"
#include "autosync/transcript_file.h"
#include "base/hash.h"

namespace kest::autosync {
namespace {

using testing::at;
using testing::fixture;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

struct expectMessage {
  std::string role;
  std::string id;
  std::string text;
  std::string time;  // RFC 3339 as it must read back, "" for the zero time
};

// The size assertion ends this helper before the loop could index past the shorter list, but the
// calling test goes on. Times are compared as text, which also checks that the offset was kept;
// comparing instants would not show that.
void expectMessages(const archive::Conversation& c, const std::vector<expectMessage>& want) {
  ASSERT_EQ(c.Messages.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("message " + std::to_string(i));
    const archive::Message& m = c.Messages[i];
    EXPECT_EQ(m.Role, want[i].role);
    EXPECT_EQ(m.ID, want[i].id);
    EXPECT_EQ(m.Text, want[i].text);
    if (want[i].time.empty()) {
      EXPECT_TRUE(m.CreatedAt.IsZero());
    } else {
      EXPECT_EQ(m.CreatedAt.FormatRFC3339Nano(), want[i].time);
    }
  }
}

// Hashes the file in one piece, so a match shows that the line-by-line digest missed no terminator
// or skipped line.
std::string sourceID(const std::string& path) { return "sha256:" + Sha256Hex(readFile(path)); }

TEST(CodexReader, SessionFile) {
  const std::string p = fixture("codex_session.jsonl");
  auto c = parseCodex(p);
  ASSERT_TRUE(c) << c.error().message();
  const std::string ws = archive::WorkspaceID("/home/dev/shop");
  EXPECT_EQ(c->Provider, "codex");
  EXPECT_EQ(c->Collection, "shop");
  EXPECT_EQ(c->WorkspaceID, ws);
  // Provider, workspace and session make the ID; the path is not among the parts.
  EXPECT_EQ(c->ID, shortID({"codex", ws, "sess-codex-1"}));
  // The injected context block gives no title; the next user message does.
  EXPECT_EQ(c->Title, "Fix the checkout bug please");
  EXPECT_EQ(c->SourceFile, p);
  EXPECT_EQ(c->SourceID, sourceID(p));
  // Earlier than the first message at 09:00:01, so this time does not come from the fallback to
  // the first message.
  EXPECT_EQ(c->CreatedAt.FormatRFC3339Nano(), "2025-03-01T08:59:59.5Z");
  EXPECT_EQ(c->UpdatedAt.FormatRFC3339Nano(), "2025-03-01T09:00:08Z");
  // Message texts keep their inner spacing, although the title made from the second one has it
  // collapsed. The second assistant text has block number 2 and not 1, since the block between
  // them gave no message but was counted.
  expectMessages(*c, {
      {"user", "item-ctx", "<environment_context>\n  <cwd>/home/dev/shop</cwd>\n</environment_context>",
       "2025-03-01T09:00:01Z"},
      // Offsets stay as written; the repeated item later in the file is dropped.
      {"user", "item-1", "Fix the   checkout\n\tbug please", "2025-03-01T09:00:02+02:00"},
      // Blocks of a multi-block item all get derived IDs; k counts every block.
      {"assistant", shortID({p, "assistant", "item-2", "0", "First part."}), "First part.", "2025-03-01T09:00:05Z"},
      {"assistant", shortID({p, "assistant", "item-2", "2", "Second part."}), "Second part.",
       "2025-03-01T09:00:05Z"},
      {"assistant", shortID({p, "assistant", "", "1", "Done."}), "Done.", "2025-03-01T09:00:08Z"},
  });
}

TEST(CodexReader, WithoutSessionAndWithWindowsFolder) {
  const std::string bare = fixture("codex_no_meta.jsonl");
  auto c = parseCodex(bare);
  ASSERT_TRUE(c) << c.error().message();
  // No session is known, so the ID rests on provider and path; the same content under another path
  // would get another ID.
  EXPECT_EQ(c->ID, shortID({"codex", bare}));
  EXPECT_EQ(c->Collection, "default");
  EXPECT_EQ(c->WorkspaceID, "");
  // With no creation time from a session record, the first message's time is used.
  EXPECT_EQ(c->CreatedAt.FormatRFC3339Nano(), "2025-04-02T10:00:00Z");
  // The line ended in CR LF: the record still decodes.
  expectMessages(*c, {{"user", shortID({bare, "user", "", "0", "no session here"}), "no session here",
                       "2025-04-02T10:00:00Z"}});

  // The folder is a Windows path: its last element names the project, and the workspace ID is made
  // from the path as written.
  auto w = parseCodex(fixture("codex_windows_cwd.jsonl"));
  ASSERT_TRUE(w) << w.error().message();
  const std::string ws = archive::WorkspaceID("C:\\work\\shop");
  EXPECT_EQ(w->Collection, "shop");
  EXPECT_EQ(w->WorkspaceID, ws);
  EXPECT_EQ(w->ID, shortID({"codex", ws, "win-sess"}));
  EXPECT_EQ(w->ID.size(), 32u);
  EXPECT_EQ(w->CreatedAt.FormatRFC3339Nano(), "2025-05-01T10:00:00Z");
}

TEST(ClaudeReader, ProjectFile) {
  const std::string p = fixture("claude_project.jsonl");
  auto c = parseClaude(p);
  ASSERT_TRUE(c) << c.error().message();
  const std::string ws = archive::WorkspaceID("/home/dev/api");
  EXPECT_EQ(c->Provider, "claude-code");
  EXPECT_EQ(c->Collection, "api");  // the first read record's folder wins
  EXPECT_EQ(c->WorkspaceID, ws);
  EXPECT_EQ(c->ID, shortID({"claude-code", ws, "claude-sess-1"}));
  EXPECT_EQ(c->Title, "Why does login fail?");
  EXPECT_EQ(c->SourceID, sourceID(p));
  EXPECT_EQ(c->CreatedAt.FormatRFC3339Nano(), "2025-03-02T10:00:00Z");
  // The message before it has a time, but finish does not search backwards for one.
  EXPECT_TRUE(c->UpdatedAt.IsZero());  // the last message has no readable time
  // The first text block keeps the record's own ID and the second gets one derived from path,
  // role, position and text. An equal block at the same position in another record therefore
  // derives the same ID, and addMessage drops it.
  expectMessages(*c, {
      {"user", "u-1", "Why does login fail?", "2025-03-02T10:00:00Z"},
      {"assistant", "a-1", "The token expired.", "2025-03-02T10:00:05Z"},
      // The second text block; the equal block of the next record (same role,
      // position and text) is a duplicate.
      {"assistant", shortID({p, "assistant", "1", "Refresh it."}), "Refresh it.", "2025-03-02T10:00:05Z"},
      {"user", "u-4", "thanks", ""},
  });
}

TEST(ClaudeReader, SessionWithoutFolderAndEmptyFile) {
  auto c = parseClaude(fixture("claude_no_cwd.jsonl"));
  ASSERT_TRUE(c) << c.error().message();
  // Without a workspace the session ID is used unhashed.
  EXPECT_EQ(c->ID, "bare-session");
  EXPECT_EQ(c->Collection, "default");
  EXPECT_EQ(c->WorkspaceID, "");

  TempDir dir;
  const std::string empty = dir.file("empty.jsonl");
  writeFile(empty, "");
  auto e = parseClaude(empty);
  // A file without lines is a success, unlike one with lines but no records, so a session that has
  // written nothing yet does not count as broken.
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_TRUE(e->Messages.empty());
  // With no user message to take a title from, the title is built from the provider name.
  EXPECT_EQ(e->Title, "Local claude-code session");
  EXPECT_EQ(e->ID, shortID({"claude-code", empty}));
  EXPECT_EQ(e->SourceID, "sha256:" + Sha256Hex(""));
  EXPECT_TRUE(e->CreatedAt.IsZero());
}

// Covers text held in either of two members, content and parts, and records with several texts. As
// in the fixture above, the first text takes the record's ID and later ones a derived ID with
// their position.
TEST(QwenReader, ProjectFile) {
  const std::string p = fixture("qwen_project.jsonl");
  auto c = parseQwen(p);
  ASSERT_TRUE(c) << c.error().message();
  const std::string ws = archive::WorkspaceID("/srv/data/pipeline/");
  EXPECT_EQ(c->Provider, "qwen-code");
  EXPECT_EQ(c->Collection, "pipeline");  // a blank folder does not set the project
  EXPECT_EQ(c->WorkspaceID, ws);
  EXPECT_EQ(c->ID, shortID({"qwen-code", ws, "qwen-sess"}));
  EXPECT_EQ(c->Title, "Plan the migration");
  EXPECT_EQ(c->CreatedAt.FormatRFC3339Nano(), "2025-03-04T08:00:00+05:30");
  // The last two messages come without a record ID, so both IDs are derived with an empty one;
  // position and text keep them apart.
  expectMessages(*c, {
      {"user", "q-1", "Plan the migration", "2025-03-04T08:00:00+05:30"},
      {"assistant", "q-2", "Step one.", "2025-03-04T08:00:10+05:30"},
      {"assistant", shortID({p, "assistant", "q-2", "1", "Step two."}), "Step two.", "2025-03-04T08:00:10+05:30"},
      // content [] yields nothing, so parts are read; content "" ended the search.
      {"assistant", "q-4", "From parts string.", "2025-03-04T08:00:30+05:30"},
      {"user", shortID({p, "user", "", "0", "one"}), "one", "2025-03-04T08:00:40+05:30"},
      {"user", shortID({p, "user", "", "1", "two"}), "two", "2025-03-04T08:00:40+05:30"},
  });
}

// Works on a copy, because the test appends to the file and the fixture must stay as it is. The
// conversation ID must survive growth so that a later read is recognised as the same conversation,
// while SourceID follows the content and has to change.
TEST(Readers, SameFileSameIdentitiesAndGrowingFileKeepsItsID) {
  TempDir dir;
  const std::string p = dir.file("s.jsonl");
  writeFile(p, readFile(fixture("claude_project.jsonl")));
  auto first = parseClaude(p);
  auto again = parseClaude(p);
  ASSERT_TRUE(first && again);
  EXPECT_EQ(*first, *again);
  testing::appendFile(p, R"({"type":"user","uuid":"u-9","sessionId":"claude-sess-1","timestamp":"2025-03-02T11:00:00Z","message":{"role":"user","content":"one more"}})"
                         "\n");
  auto grown = parseClaude(p);
  ASSERT_TRUE(grown);
  EXPECT_EQ(grown->ID, first->ID);
  EXPECT_EQ(grown->Messages.size(), first->Messages.size() + 1);
  EXPECT_NE(grown->SourceID, first->SourceID);
  // The appended message is now the last one and has a time, so UpdatedAt is no longer zero.
  EXPECT_EQ(grown->UpdatedAt.FormatRFC3339Nano(), "2025-03-02T11:00:00Z");
}

TEST(Readers, FileFailures) {
  TempDir dir;
  const std::string blank = dir.file("blank.jsonl");
  writeFile(blank, readFile(fixture("blank_lines.jsonl")));
  // The failure comes from the shared loop: lines were seen, but none reached a handler as a valid
  // record. Hence the message is the same for the three formats.
  for (TranscriptReader reader : {parseCodex, parseClaude, parseQwen}) {
    auto c = reader(blank);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), "transcript contains no valid JSON records");
  }
  // Lines that are JSON but not records of the format do not count either.
  const std::string junk = dir.file("junk.jsonl");
  // The first three lines parse but are not objects, so they are skipped before the handler. The
  // fourth is an object whose type is a number, which the handler must report as not decoding.
  writeFile(junk, "[1,2]\n\"text\"\nnull\n{\"type\":7}\n");
  EXPECT_FALSE(parseClaude(junk));

  auto missing = parseCodex(dir.file("nope.jsonl"));
  ASSERT_FALSE(missing);
  // The error from opening passes through the reader unchanged.
  EXPECT_EQ(missing.error().message(), "open " + dir.file("nope.jsonl") + ": no such file or directory");
}

TEST(Readers, OverDeepLineIsSkipped) {
  TempDir dir;
  const std::string p = dir.file("deep.jsonl");
  std::string deep = R"({"type":"user","uuid":"d","message":{"role":"user","content":)";
  // The brackets balance, so depth is the one thing wrong with this line. It must be skipped
  // without exhausting the stack, and the good line after it must still be read.
  deep += std::string(20000, '[') + std::string(20000, ']') + "}}\n";
  writeFile(p, deep + R"({"type":"user","uuid":"ok","message":{"role":"user","content":"fine"}})" "\n");
  auto c = parseClaude(p);
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_EQ(c->Messages.size(), 1u);
  EXPECT_EQ(c->Messages[0].ID, "ok");
}

TEST(Readers, LongMessageIsCutOnACharacterBoundary) {
  TempDir dir;
  const std::string p = dir.file("long.jsonl");
  // "é" is two bytes; starting at an odd offset puts one across the 2 MiB limit.
  std::string text = "x" + std::string();
  while (text.size() < 3 * 1024 * 1024) text += "é";
  // The text holds no quotes or backslashes, so it can go into the JSON without escaping.
  writeFile(p, R"({"type":"user","uuid":"big","message":{"role":"user","content":")" + text + "\"}}\n");
  auto c = parseClaude(p);
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_EQ(c->Messages.size(), 1u);
  const std::string& got = c->Messages[0].Text;
  ASSERT_TRUE(got.ends_with(kTruncationMarker));
  const std::size_t kept = got.size() - kTruncationMarker.size();
  // One byte for "x" and two for each "é" put character ends at odd offsets. The limit, 2097152,
  // is even and falls inside a character, so the cut moves back to 2097151. The marker comes on
  // top of the limit.
  EXPECT_EQ(kept, kMaxMessageBytes - 1);
  EXPECT_EQ(got.substr(0, kept), text.substr(0, kept));
}

TEST(Readers, MessageLimitCountsDistinctMessagesOnly) {
  TempDir dir;
  auto line = [](int i) {
    return R"({"type":"user","uuid":"m)" + std::to_string(i) + R"(","message":{"role":"user","content":"t)" +
           std::to_string(i) + "\"}}\n";
  };
  std::string body;
  for (int i = 0; i < 20000; ++i) body += line(i);
  // Duplicates of the first message do not count.
  for (int i = 0; i < 50; ++i) body += line(0);
  const std::string ok = dir.file("ok.jsonl");
  writeFile(ok, body);
  auto c = parseClaude(ok);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Messages.size(), 20000u);

  const std::string over = dir.file("over.jsonl");
  // Numbering starts at 0, so this is the distinct message number 20001.
  writeFile(over, body + line(20000));
  auto failed = parseClaude(over);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "transcript exceeds the 20000 visible-message safety limit");
}

TEST(Readers, LineLongerThanTheLimitFailsTheFile) {
  TempDir dir;
  const std::string p = dir.file("huge-line.jsonl");
  // One byte too many fails the whole file; the line is not skipped like one with bad JSON,
  // because the reader cannot go on past it.
  writeFile(p, std::string(kMaxLineBytes + 1, 'x') + "\n");
  auto c = parseCodex(p);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "transcript line is longer than 32 MiB");

  // A line of exactly the limit is read (and, not being JSON, skipped).
  const std::string fits = dir.file("fits.jsonl");
  // The spaces make a blank line, which is passed over without parsing. The record after it has no
  // line feed, so it also checks that an unterminated last line is returned.
  writeFile(fits, std::string(kMaxLineBytes, ' ') + "\n" +
                      R"({"type":"user","uuid":"a","message":{"role":"user","content":"after"}})");
  auto f = parseClaude(fits);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->Messages.size(), 1u);
}

TEST(TranscriptFile, RefusesSymlinksAndFifos) {
  TempDir dir;
  const std::string real = dir.file("real.jsonl");
  writeFile(real, readFile(fixture("claude_no_cwd.jsonl")));
  const std::string link = dir.file("link.jsonl");
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  const std::string fifo = dir.file("fifo.jsonl");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  // The same file opens directly, so the refusal of the link below is due to the link and not to
  // its target.
  EXPECT_TRUE(openTranscript(real));
  // The FIFO has no writer, so a blocking open would hang the test instead of failing it.
  for (const std::string& p : {link, fifo}) {
    auto opened = openTranscript(p);  // must not block on the FIFO
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), "open " + p + ": not a regular file");
    // The readers must refuse these paths too, since they open files through the same function.
    EXPECT_FALSE(parseClaude(p));
  }
}

TEST(TranscriptHelpers, ShortIDProjectNameOneLineParseTime) {
  // The length is given because a string built from the bare literal would stop at the NUL.
  EXPECT_EQ(shortID({"a", "b"}), Sha256Hex(std::string("a\0b", 3)).substr(0, 32));

  struct {
    const char* cwd;
    const char* project;
  } names[] = {
      {"/home/dev/shop", "shop"}, {"  /home/dev/shop/  ", "shop"}, {"C:\\work\\shop", "shop"},
      {"/a/b/../c", "c"},         {"", ""},                        {"   ", ""},
      {"/", ""},                  {".", ""},                       {"C:\\", ""},
      {"relative", "relative"},
  };
  // Blank paths, "." and roots give no name, which finish later turns into the "default"
  // collection. The ".." entry shows that the path is resolved before its last element is taken.
  for (const auto& n : names) EXPECT_EQ(projectName(n.cwd), n.project) << n.cwd;

  // The no-break space counts as white space and collapses like the others.
  EXPECT_EQ(oneLine("  a \n\t b\u00a0c  ", 90), "a b c");
  std::string long200(200, 'w');
  std::string title = oneLine(long200, 90);
  // The ellipsis counts toward the limit: 200 characters become 89 and "…", 90 in all. The next
  // check shows that a text of exactly 90 is left whole.
  EXPECT_EQ(title, std::string(89, 'w') + "…");
  EXPECT_EQ(oneLine(std::string(90, 'w'), 90), std::string(90, 'w'));

  Time t = parseTime("  2024-05-01T10:20:30.25+02:00 ");
  EXPECT_EQ(t.FormatRFC3339Nano(), "2024-05-01T10:20:30.25+02:00");
  // Text that is no time gives the zero time and no error, so a bad timestamp does not cost the
  // message.
  EXPECT_TRUE(parseTime("yesterday").IsZero());
  EXPECT_TRUE(parseTime("").IsZero());
}

}  // namespace
}  // namespace kest::autosync
