/*
 * Tests the way from an export file on disk to conversation records, and from there into a saved
 * archive. Format choice, time parsing and a save-and-load round trip run as tables whose rows
 * pair an input with what it must give. Fixtures are only read, and whatever a test writes goes
 * into its own TempDir, so no test depends on another. Inside the workspace test the order does
 * matter: each import works on the archive that the previous one left.
 */
#include "imports/import.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <string>
#include <vector>

#include "archive/ids.h"
#include "archive/test_util.h"
#include "base/paths.h"

namespace kest::imports {

using archive::Conversation;
using archive::Message;
using archive::stableID;
using archive::normalizeRole;
using archive::Load;

namespace {

using archive::testing::at;
using archive::testing::readFile;
using archive::testing::TempDir;
using archive::testing::writeFile;

// Ends in a slash, so a file name can be appended as it is.
const std::string kFixtures = std::string(KEST_SOURCE_DIR) + "/tests/fixtures/imports/";

// The placeholder matches no expected message, so an import that wrongly succeeds fails the
// comparison, and error() is not called on a result that holds a value.
std::string errorOf(const Result<std::vector<Conversation>>& r) {
  return r ? "<no error>" : r.error().message();
}

TEST(Import, FormatTable) {
  const std::string chatgpt = kFixtures + "chatgpt_branches.json";
  const std::string claude = kFixtures + "claude_variants.json";
  struct Case {
    std::string path;
    std::string format;
    std::string provider;  // of the first conversation; "" when it fails
    std::string error;
  };
  // Format names match in any letter case but are not trimmed, so " auto" is unsupported. A named
  // format outranks the extension: the .json fixture read as markdown becomes a text conversation.
  // With auto or an empty format, .MD and .txt go to the text reader, and JSON that neither reader
  // accepts gives the general message instead of either reader's own.
  const std::vector<Case> cases = {
      {chatgpt, "", "chatgpt", ""},
      {chatgpt, "AUTO", "chatgpt", ""},
      {chatgpt, "OpenAI", "chatgpt", ""},
      {claude, "auto", "claude", ""},  // the ChatGPT attempt fails on an object
      {claude, "ANTHROPIC", "claude", ""},
      {chatgpt, "markdown", "text", ""},
      {kFixtures + "notes.MD", "auto", "text", ""},
      {kFixtures + "plain.txt", "", "text", ""},
      {kFixtures + "neither.json", "auto", "",
       "could not recognize export format; use --format chatgpt, claude, or text"},
      {kFixtures + "broken.json", "", "",
       "could not recognize export format; use --format chatgpt, claude, or text"},
      {chatgpt, " auto", "", R"(unsupported provider " auto")"},
      {chatgpt, "gemini", "", R"(unsupported provider "gemini")"},
      // An explicit reader's own error comes back unchanged.
      {chatgpt, "claude", "", "Claude export contains no usable conversations"},
      {kFixtures + "neither.json", "chatgpt", "",
       "decoding ChatGPT export: export: expected a list, found an object"},
      {kFixtures + "missing.json", "chatgpt", "",
       "reading import: stat " + kFixtures + "missing.json: no such file or directory"},
  };
  for (const Case& c : cases) {
    auto r = Import(c.path, c.format);
    // A row that expects an error must stop here, because the checks below dereference the result.
    if (!c.error.empty()) {
      EXPECT_EQ(errorOf(r), c.error) << c.path << " as " << c.format;
      continue;
    }
    ASSERT_TRUE(r) << c.path << " as " << c.format << ": " << r.error().message();
    // An import can succeed with no conversations, as a blank text file does, and front() on an
    // empty vector is undefined.
    ASSERT_FALSE(r->empty());
    EXPECT_EQ(r->front().Provider, c.provider) << c.path << " as " << c.format;
  }
}

TEST(Import, TextFile) {
  TempDir dir;
  const std::string path = dir.file("a.tar.gz");
  writeFile(path, "\n  Release notes:\n\n  all good  \n");
  // The second field is in microseconds, so 250000 is the .25 s expected below. The times are set
  // after the write, which would otherwise replace them with the current time.
  struct timeval times[2] = {{1700000000, 250000}, {1700000000, 250000}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0);

  auto r = Import(path, "TEXT");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  const Conversation& c = (*r)[0];
  // The ID depends on the path and not on the text, so an edited file keeps its conversation ID
  // while its SourceID changes.
  EXPECT_EQ(c.ID, stableID({"text", path}));
  EXPECT_EQ(c.Provider, "text");
  EXPECT_EQ(c.Collection, "default");
  EXPECT_EQ(c.Title, "a.tar");
  EXPECT_TRUE(c.CreatedAt.IsZero());
  const Time modified = at("2023-11-14T22:13:20.25Z");
  EXPECT_EQ(c.UpdatedAt, modified);
  // Local() is applied to the same instant because the local offset can differ between dates, for
  // example with daylight saving.
  EXPECT_EQ(c.UpdatedAt.Offset(), modified.Local().Offset());  // kept in local time
  EXPECT_EQ(c.SourceFile, path);
  // The hash covers the trimmed text: blanks around it do not count, but the empty line and the
  // indent inside it do.
  EXPECT_EQ(c.SourceID, stableID({"source", "Release notes:\n\n  all good"}));
  ASSERT_EQ(c.Messages.size(), 1u);
  EXPECT_EQ(c.Messages[0], (Message{stableID({path, "0"}), "unknown", "Release notes:\n\n  all good", modified}));

  // A relative name: the conversation keeps the absolute one, the message ID the
  // name as given.
  auto rel = importText("hello", "notes.md");
  ASSERT_TRUE(rel);
  EXPECT_EQ((*rel)[0].SourceFile, *AbsPath("notes.md"));
  EXPECT_EQ((*rel)[0].Messages[0].ID, stableID({"notes.md", "0"}));
  EXPECT_EQ((*rel)[0].Title, "notes");
  EXPECT_TRUE((*rel)[0].UpdatedAt.IsZero());  // nothing of that name here

  // A blank file is no conversation and no error.
  writeFile(dir.file("blank.md"), " \n\t\u3000\n");
  // U+3000, the ideographic space, is trimmed like the ASCII blanks, so nothing is left and
  // importText returns its empty list before it looks at the file's time.
  auto blank = Import(dir.file("blank.md"), "");
  ASSERT_TRUE(blank) << blank.error().message();
  EXPECT_TRUE(blank->empty());
}

// What Import returns is what the archive keeps: saved and loaded back, the records
// are the same, whatever bytes the input or its name held.
TEST(Import, ReturnsWhatTheArchiveKeeps) {
  TempDir dir;
  struct Case {
    std::string name;  // of the input file
    std::string data;
    std::string format;
  };
  // The bad bytes cover several kinds of ill-formed UTF-8: a lone Latin-1 byte, sequences cut
  // short (c3, f0 9f 98), bytes that never occur (ff, fe) and an encoded surrogate (ed a0 80). The
  // last three rows put the bad byte in the file name, which reaches the records through fields
  // such as SourceFile.
  const std::vector<Case> cases = {
      {"menu.txt", "caf\xe9 menu\n", "text"},
      {"menu.md", "# Caf\xc3\n\n\xff\xfe and \xed\xa0\x80 ok \xf0\x9f\x98", "markdown"},
      {"caf\xe9.txt", "plain text", "auto"},
      {"caf\xe9.json", readFile(kFixtures + "chatgpt_branches.json"), "chatgpt"},
      {"caf\xe9-claude.json", readFile(kFixtures + "claude_variants.json"), "claude"},
  };
  for (const Case& c : cases) {
    const std::string path = dir.file(c.name);
    writeFile(path, c.data);
    auto imported = Import(path, c.format);
    ASSERT_TRUE(imported) << c.name << ": " << imported.error().message();
    ASSERT_FALSE(imported->empty()) << c.name;

    // Each row has a different format, so each one gets an archive file of its own.
    const std::string archive = dir.file("archive-" + c.format + ".json");
    archive::Store store;
    store.Conversations = *imported;
    ASSERT_TRUE(archive::Save(archive, &store)) << c.name;
    auto loaded = Load(archive);
    ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().message();
    // Built from the imported records and not from the store handed to Save by pointer, so a
    // change that Save made there would show up as a difference.
    archive::Store want;
    want.Version = 1;
    want.Conversations = *imported;
    // A loaded archive comes back in sorted order, which need not be the order Import returned.
    archive::SortConversations(want.Conversations);
    EXPECT_TRUE(archive::testing::sameStore(*loaded, want)) << c.name;
  }
  // The text is kept with each ill-formed byte as U+FFFD; the identities hash the
  // bytes as read, so a second import of the same file gives the same ones.
  auto menu = Import(dir.file("menu.txt"), "text");
  ASSERT_TRUE(menu);
  EXPECT_EQ((*menu)[0].Messages[0].Text, "caf\xEF\xBF\xBD menu");
  EXPECT_EQ((*menu)[0].SourceID, stableID({"source", "caf\xe9 menu"}));
  auto named = Import(dir.file("caf\xe9.txt"), "text");
  ASSERT_TRUE(named);
  EXPECT_EQ((*named)[0].Title, "caf\xEF\xBF\xBD");
  EXPECT_EQ((*named)[0].ID, stableID({"text", dir.file("caf\xe9.txt")}));
}

TEST(Import, UnixNumber) {
  struct Case {
    std::string text;
    std::string want;  // "" for the zero time
  };
  // Only values above zero and up to the last second of year 9999 count, and the whole text must
  // be a number, so 12x is refused. The fractions .5 and .25 are exact in binary, which lets the
  // nanosecond output be compared as text.
  const std::vector<Case> cases = {
      {"1700000000.5", "2023-11-14T22:13:20.5Z"},
      {"1700000000", "2023-11-14T22:13:20Z"},
      {"1.7e9", "2023-11-14T22:13:20Z"},
      {"0.25", "1970-01-01T00:00:00.25Z"},
      {"253402300799", "9999-12-31T23:59:59Z"},
      {"253402300800", ""},       // year 10000
      {"1700000000000", ""},      // milliseconds
      {"1e400", ""},              // beyond a double
      {"0", ""},
      {"-1", ""},
      {"", ""},
      {"abc", ""},
      {"12x", ""},
  };
  for (const Case& c : cases) {
    const Time t = unixNumber(c.text);
    if (c.want.empty()) {
      EXPECT_TRUE(t.IsZero()) << c.text << " gave " << t.FormatRFC3339Nano();
    } else {
      EXPECT_EQ(t.FormatRFC3339Nano(), c.want) << c.text;
    }
  }
}

TEST(Import, ParseTime) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Results are in UTC: 10:00 at +02:00 becomes 08:00Z, and a time without an offset is taken as
  // UTC. The year range is checked after that conversion, so 00:30 at +01:00 on the first day of
  // year 0 falls into the year before and is refused, while 00:30Z on that day is kept.
  const std::vector<Case> cases = {
      {"2024-03-01T10:00:00.123+02:00", "2024-03-01T08:00:00.123Z"},
      {"2024-03-01T10:00:00Z", "2024-03-01T10:00:00Z"},
      {"2024-03-01 10:00:00", "2024-03-01T10:00:00Z"},
      {"2024-03-01 9:05:07.5", "2024-03-01T09:05:07.5Z"},
      {"2024-02-30 10:00:00", ""},
      {"0000-01-01T00:30:00+01:00", ""},  // before the year 0 in UTC
      {"9999-12-31T23:30:00-01:00", ""},  // the year 10000 in UTC
      {"0000-01-01T00:30:00Z", "0000-01-01T00:30:00Z"},
      {"2024-03-01 10:00", ""},
      {"2024-03-01", ""},
      {"yesterday", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    const Time t = parseTime(c.text);
    if (c.want.empty()) {
      EXPECT_TRUE(t.IsZero()) << c.text;
    } else {
      EXPECT_EQ(t.FormatRFC3339Nano(), c.want) << c.text;
      EXPECT_EQ(t.Offset(), 0) << c.text;
    }
  }
}

TEST(Import, ExtractAnyAndIdentities) {
  auto parsed = ParseJson(R"([" a ", ["b", 1, null, true], {"content": " ", "caption": "c", "text": ""},
                              {"title": {"text": " t "}}, "", {"other": "x"}])");
  ASSERT_TRUE(parsed);
  // Inside a list each string is trimmed, blanks and non-strings are dropped, and the rest is
  // joined by newlines. The third element gives c because its content is blank and its text empty;
  // title is followed down to its nested text; the key other yields nothing.
  EXPECT_EQ(extractAny(*parsed), "a\nb\nc\nt");
  // A string at the top level is not trimmed, unlike one inside a list.
  EXPECT_EQ(extractAny(JsonValue(" kept as is ")), " kept as is ");
  EXPECT_EQ(extractAny(JsonValue(3)), "");

  EXPECT_EQ(stableID({"a", "b"}).size(), 16u);
  EXPECT_EQ(stableID({"a", "b"}), stableID({"a", "b"}));
  // The boundary between the parts counts in the hash, so parts that merely join to the same text
  // get different IDs.
  EXPECT_NE(stableID({"a", "b"}), stableID({"ab"}));
  for (auto [role, want] : std::vector<std::pair<std::string, std::string>>{
           {"Human", "user"}, {"AI", "assistant"}, {"bot", "assistant"}, {"System", "system"},
           {"TOOL", "tool"}, {" user", "unknown"}, {"", "unknown"}, {"memory", "unknown"}}) {
    EXPECT_EQ(normalizeRole(role), want) << role;
  }
}

TEST(ImportIntoWorkspace, MergesIntoTheProject) {
  TempDir dir;
  const std::string archive = dir.file("archive.json");
  const std::string input = kFixtures + "chatgpt_branches.json";

  // The blanks around both names are trimmed before use, which is why the next import, with plain
  // work and ws1, finds the same conversations.
  auto first = ImportIntoWorkspace(archive, input, "auto", "  work  ", " ws1 ");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Added, 2);
  EXPECT_EQ(first->Updated, 0);
  EXPECT_EQ(first->Conversations, 2);
  EXPECT_EQ(first->Messages, 3);
  EXPECT_EQ(first->Collection, "work");

  // Read back from disk, so the check covers what was saved and not just the returned summary.
  auto stored = Load(archive);
  ASSERT_TRUE(stored);
  for (const Conversation& c : stored->Conversations) {
    EXPECT_EQ(c.Collection, "work");
    EXPECT_EQ(c.WorkspaceID, "ws1");
  }

  auto again = ImportIntoWorkspace(archive, input, "", "work", "ws1");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Added, 0);
  EXPECT_EQ(again->Updated, 2);

  // An empty project name becomes default. The same export under another project and workspace is
  // added beside the first copy, which makes 2 + 2 = 4 conversations.
  auto other = ImportIntoWorkspace(archive, input, "chatgpt", "", "");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->Collection, "default");
  EXPECT_EQ(other->Added, 2);
  EXPECT_EQ(other->Conversations, 4);

  // Failures leave the archive as it was.
  const std::string before = readFile(archive);
  writeFile(dir.file("blank.txt"), "   ");
  // Reading a blank file is no error for Import, but here an empty result is refused.
  auto blank = ImportIntoWorkspace(archive, dir.file("blank.txt"), "text", "work", "");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "import contained no usable conversations");
  auto bad = ImportIntoWorkspace(archive, input, "xml", "work", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), R"(unsupported provider "xml")");
  // Compared as bytes after both failures, so even a rewrite that kept the same records in another
  // form would be noticed.
  EXPECT_EQ(readFile(archive), before);
}

}  // namespace
}  // namespace kest::imports
