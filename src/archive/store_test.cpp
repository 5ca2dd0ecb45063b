/*
 * Pins the archive's file format and the behaviour of Load, Save and Update through real files in
 * temporary directories. One fixture store and its exact expected bytes serve several tests:
 * saving must produce those bytes, and loading must give the store back. The other tests cover
 * error texts, tolerant reading, sort order, links at the temporary name and the release of the
 * lock. Lock and temporary files are checked by path, so these tests depend on the ".lock" and
 * ".tmp" suffixes.
 */
#include "archive/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive/codec.h"
#include "archive/test_util.h"
#include "base/json.h"

namespace kest::archive {
namespace {

using testing::TempDir;
using testing::at;
using testing::readFile;
using testing::writeFile;

// Deliberately not in saved form: the version is wrong and b stands before a. Save has to correct
// both to match kGolden. Changing a field here means changing kGolden too.
Store goldenStore() {
  Store s;
  s.Version = 5;  // Save always writes 1
  Conversation b;
  b.ID = "b";
  b.Provider = "chatgpt";
  b.Collection = "default";
  b.Title = "Tags <a> & \"q\"";
  b.CreatedAt = at("2024-05-01T10:20:30Z");
  b.UpdatedAt = at("2024-05-01T10:20:30.5Z");
  b.SourceFile = "x.json";
  b.SourceID = "abc";
  // U+2028 must be written as an escape while é stays as raw UTF-8. The nine-digit fraction checks
  // that nanoseconds survive.
  b.Messages.push_back(Message{"m1", "user", "line1\nline2\u2028\u00e9",
                               at("2024-05-01T10:20:30.123456789Z")});
  // This one has no dates, title or messages, so it shows how empty fields are written. Its zero
  // UpdatedAt sorts it before b.
  Conversation a;
  a.ID = "a";
  a.Provider = "kest";
  a.Collection = "proj";
  a.WorkspaceID = "0123456789abcdef01234567";
  s.Conversations = {b, a};
  // The length is needed because the text contains NULs; without it the string would end after
  // "codex". It counts 5+1+7+1+1+3 = 18, the two adjacent NULs standing around an empty workspace.
  s.Tombstones = {std::string("codex\0default\0\0id1", 18)};
  return s;
}

constexpr std::string_view kGolden = R"({
  "version": 1,
  "conversations": [
    {
      "id": "a",
      "provider": "kest",
      "collection": "proj",
      "workspace_id": "0123456789abcdef01234567",
      "title": "",
      "created_at": "0001-01-01T00:00:00Z",
      "updated_at": "0001-01-01T00:00:00Z",
      "source_file": "",
      "source_id": "",
      "messages": []
    },
    {
      "id": "b",
      "provider": "chatgpt",
      "collection": "default",
      "title": "Tags \u003ca\u003e \u0026 \"q\"",
      "created_at": "2024-05-01T10:20:30Z",
      "updated_at": "2024-05-01T10:20:30.5Z",
      "source_file": "x.json",
      "source_id": "abc",
      "messages": [
        {
          "id": "m1",
          "role": "user",
          "text": "line1\nline2\u2028é",
          "created_at": "2024-05-01T10:20:30.123456789Z"
        }
      ]
    }
  ],
  "tombstones": [
    "codex\u0000default\u0000\u0000id1"
  ]
}
)";

TEST(StoreFile, GoldenBytesAndRoundTrip) {
  TempDir dir;
  const std::string path = dir.file("archive.json");
  Store s = goldenStore();
  ASSERT_TRUE(Save(path, &s));
  EXPECT_EQ(readFile(path), kGolden);
  EXPECT_EQ(s.Version, 1);
  EXPECT_EQ(s.Conversations[0].ID, "a");  // sorted in place

  auto loaded = Load(path);
  ASSERT_TRUE(loaded) << loaded.error().message();
  // Compares time offsets as well, which the == of Store would let pass.
  EXPECT_TRUE(testing::sameStore(*loaded, s));
  // The year 1 date in the file is read back as the zero time, so an undated record stays undated.
  EXPECT_TRUE(loaded->Conversations[0].CreatedAt.IsZero());

  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the owner may read or write the archive.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The rename has used up the temporary, so nothing may remain under its name.
  EXPECT_NE(::access((path + ".tmp").c_str(), F_OK), 0);
}

// The fixed layout must be exactly what the program's general JSON writer produces
// for the same records, so that the two never drift apart.
TEST(StoreFile, LayoutMatchesGeneralWriter) {
  // Both writers get the same store, prepared the way Save prepares it before encoding.
  Store s = goldenStore();
  SortConversations(s.Conversations);
  s.Version = 1;
  std::string expected;
  JsonWriter w(expected, true);
  auto time = [&](const Time& t) { w.String(t.FormatRFC3339Nano()); };
  w.BeginObject();
  w.Key("version");
  w.Int(s.Version);
  w.Key("conversations");
  w.BeginArray();
  for (const Conversation& c : s.Conversations) {
    w.BeginObject();
    w.Key("id"), w.String(c.ID);
    w.Key("provider"), w.String(c.Provider);
    w.Key("collection"), w.String(c.Collection);
    // The comma joins key and value into one statement, so the condition governs both calls. A
    // semicolon in its place would write the value without its key.
    if (!c.WorkspaceID.empty()) w.Key("workspace_id"), w.String(c.WorkspaceID);
    w.Key("title"), w.String(c.Title);
    w.Key("created_at"), time(c.CreatedAt);
    w.Key("updated_at"), time(c.UpdatedAt);
    w.Key("source_file"), w.String(c.SourceFile);
    w.Key("source_id"), w.String(c.SourceID);
    w.Key("messages");
    w.BeginArray();
    for (const Message& m : c.Messages) {
      w.BeginObject();
      w.Key("id"), w.String(m.ID);
      w.Key("role"), w.String(m.Role);
      w.Key("text"), w.String(m.Text);
      w.Key("created_at"), time(m.CreatedAt);
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  // Written without a condition because the fixture has a tombstone. With an empty list this would
  // no longer match, since the archive leaves the key out.
  w.Key("tombstones");
  w.BeginArray();
  for (const std::string& t : s.Tombstones) w.String(t);
  w.EndArray();
  w.EndObject();
  expected.push_back('\n');

  std::string got;
  // Encodes into a string, whereas Save passes a function that takes chunks.
  encodeStore(s, got);
  EXPECT_EQ(got, expected);
}

TEST(StoreFile, EmptyStoreAndMissingFile) {
  TempDir dir;
  // The first path lacks only the file, the second its folders too; both must count as an empty
  // archive.
  for (const std::string& path : {dir.file("none.json"), dir.file("no/such/dir/a.json")}) {
    auto s = Load(path);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->Version, 1);
    EXPECT_TRUE(s->Conversations.empty());
    EXPECT_TRUE(s->Tombstones.empty());
  }
  const std::string path = dir.file("deep/er/a.json");
  Store empty;
  ASSERT_TRUE(Save(path, &empty));
  // An empty conversation list is still written as [], while the empty tombstones vanish along
  // with their key.
  EXPECT_EQ(readFile(path), "{\n  \"version\": 1,\n  \"conversations\": []\n}\n");
  struct stat st;
  ASSERT_EQ(::stat(dir.file("deep/er").c_str(), &st), 0);
  // Save created the missing folders itself, and the one holding the archive must be closed to
  // other users.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(StoreFile, LoadErrors) {
  TempDir dir;
  const std::string path = dir.file("a.json");
  struct Case {
    std::string content;
    std::string error;
  };
  // The first three inputs decode and fail only at the version check. A missing version or a bare
  // null counts as 0 there, not as the default 1 of a new Store. The remaining rows fail in
  // decoding, and those about a wrong value expect the path to the field, with indexes from 0.
  const Case cases[] = {
      {R"({"version": 2, "conversations": []})", "memory store version 2 is not supported"},
      {R"({"conversations": []})", "memory store version 0 is not supported"},
      {"null", "memory store version 0 is not supported"},
      {"", "decoding memory store: unexpected end of JSON input"},
      {R"({"version": 1, "conversations": [)", "decoding memory store: unexpected end of JSON input"},
      {R"({"version": "1"})", "decoding memory store: version: expected a number, found a string"},
      {R"({"version": 1.5})", "decoding memory store: version: 1.5 is not an integer"},
      {R"({"version": 1, "conversations": [{"title": 7}]})",
       "decoding memory store: conversations[0].title: expected a string, found a number"},
      {R"({"version": 1, "conversations": [{"messages": [{}, {"created_at": "yesterday"}]}]})",
       "decoding memory store: conversations[0].messages[1].created_at: parsing time \"yesterday\" "
       "as \"2006-01-02T15:04:05Z07:00\": cannot parse \"yesterday\" as \"2006\""},
  };
  for (const Case& c : cases) {
    writeFile(path, c.content);
    auto s = Load(path);
    ASSERT_FALSE(s) << c.content;
    EXPECT_EQ(s.error().message(), c.error) << c.content;
  }

  auto s = Load(dir.path());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "reading memory store: read " + dir.path() + ": is a directory");

  // A FIFO is unreadable, never a hang.
  const std::string fifo = dir.file("fifo.json");
  // Opening a FIFO for reading normally waits for a writer. None exists here, so a Load that
  // waited would block the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  s = Load(fifo);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "reading memory store: open " + fifo + ": not a regular file");
}

TEST(StoreFile, LenientReading) {
  TempDir dir;
  const std::string path = dir.file("a.json");
  // Puts many tolerated oddities in one file: keys in other letter case, unknown keys, null for
  // lists, dates and a whole conversation, and a lone surrogate escape. The raw string leaves that
  // escape for the JSON decoder to handle.
  writeFile(path, R"({"VERSION": 1, "extra": {"x": [1, 2]},
    "Conversations": [
      {"ID": "c", "Provider": "claude", "Messages": null, "created_at": null,
       "updated_at": "2024-01-02T03:04:05+02:00", "unknown": true},
      null,
      {"id": "d", "messages": [{"Text": "hi \ud800 there", "ROLE": "user",
                                 "created_at": "2024-01-02T03:04:05.25Z"}]}
    ],
    "tombstones": null})");
  auto s = Load(path);
  ASSERT_TRUE(s) << s.error().message();
  // The null element counts as a conversation with default fields; it is not skipped.
  ASSERT_EQ(s->Conversations.size(), 3u);
  const Conversation& c = s->Conversations[0];
  EXPECT_EQ(c.ID, "c");
  EXPECT_EQ(c.Provider, "claude");
  EXPECT_TRUE(c.Messages.empty());
  EXPECT_TRUE(c.CreatedAt.IsZero());
  // The offset is kept as read, not converted to UTC.
  EXPECT_EQ(c.UpdatedAt.FormatRFC3339Nano(), "2024-01-02T03:04:05+02:00");
  EXPECT_EQ(s->Conversations[1], Conversation{});
  ASSERT_EQ(s->Conversations[2].Messages.size(), 1u);
  // Half a surrogate pair is no valid character, so the replacement character takes its place and
  // the text around it survives.
  EXPECT_EQ(s->Conversations[2].Messages[0].Text, "hi \uFFFD there");
  EXPECT_EQ(s->Conversations[2].Messages[0].Role, "user");
  EXPECT_TRUE(s->Tombstones.empty());

  // Saving it back writes the offset the time carries.
  ASSERT_TRUE(Save(path, &*s));
  // Searches the text instead of a position, since Save has sorted the two undated conversations
  // ahead of this one.
  EXPECT_NE(readFile(path).find("\"updated_at\": \"2024-01-02T03:04:05+02:00\""), std::string::npos);
}

TEST(StoreFile, StableSortByUpdateTimeThenID) {
  // A null date leaves UpdatedAt at the zero time. The title only tells entries apart, as sorting
  // ignores it.
  auto conv = [](std::string id, const char* updated, std::string title) {
    Conversation c;
    c.ID = std::move(id);
    c.Title = std::move(title);
    if (updated) c.UpdatedAt = at(updated);
    return c;
  };
  std::vector<Conversation> list = {
      conv("b", "2024-01-01T00:00:00Z", "b1"),
      conv("a", "2024-01-01T02:00:00+02:00", "a1"),  // the same instant as b1
      conv("z", nullptr, "undated"),
      conv("b", "2024-01-01T00:00:00Z", "b2"),
      conv("c", "2023-12-31T23:59:59.999Z", "c"),
  };
  // The undated entry has the earliest time, and c is one millisecond before the rest. The other
  // three share an instant, so a1 precedes the two b entries by ID, and b1 stays before b2 because
  // the sort is stable.
  SortConversations(list);
  std::vector<std::string> titles;
  for (const auto& c : list) titles.push_back(c.Title);
  EXPECT_EQ(titles, (std::vector<std::string>{"undated", "c", "a1", "b1", "b2"}));
}

TEST(StoreFile, SaveNilAndTempFileNotFollowed) {
  TempDir dir;
  const std::string path = dir.file("a.json");
  auto nil = Save(path, nullptr);
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().message(), "memory store is nil");

  // A link planted at the temporary name is replaced, never written through.
  const std::string victim = dir.file("victim");
  writeFile(victim, "precious");
  // Writing through this link would overwrite the victim file, which the check after Save would
  // reveal.
  ASSERT_EQ(::symlink(victim.c_str(), (path + ".tmp").c_str()), 0);
  Store s = goldenStore();
  ASSERT_TRUE(Save(path, &s));
  EXPECT_EQ(readFile(victim), "precious");
  EXPECT_EQ(readFile(path), kGolden);
  // Also a hard link: truncating it in place would destroy the other name's content.
  ASSERT_EQ(::link(victim.c_str(), (path + ".tmp").c_str()), 0);
  // The link above could be made only because the first Save left nothing at the temporary name.
  ASSERT_TRUE(Save(path, &s));
  EXPECT_EQ(readFile(victim), "precious");
}

TEST(StoreUpdate, FailingChangeLeavesFileUntouched) {
  TempDir dir;
  const std::string path = dir.file("a.json");
  Store s = goldenStore();
  ASSERT_TRUE(Save(path, &s));
  const std::string before = readFile(path);
  struct stat st1;
  ASSERT_EQ(::stat(path.c_str(), &st1), 0);

  auto result = Update(path, [](Store& store) -> Status {
    // Alters the loaded copy before failing, to show that a half-done change never reaches the
    // file.
    store.Conversations.clear();
    return Fail("change refused");
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "change refused");
  EXPECT_EQ(readFile(path), before);
  struct stat st2;
  ASSERT_EQ(::stat(path.c_str(), &st2), 0);
  // A save renames a new file into place, which would show as another inode even if the bytes were
  // equal.
  EXPECT_EQ(st1.st_ino, st2.st_ino);  // not even rewritten
  EXPECT_NE(::access((path + ".lock").c_str(), F_OK), 0);

  // A change that throws releases the lock too.
  EXPECT_THROW((void)Update(path, [](Store&) -> Status { throw std::runtime_error("boom"); }),
               std::runtime_error);
  // Unwinding destroys the lock object in Update, which removes the lock file.
  EXPECT_NE(::access((path + ".lock").c_str(), F_OK), 0);

  // And a successful one saves and releases.
  ASSERT_TRUE(Update(path, [](Store& store) -> Status {
    // Loading keeps the saved order a, b, so this removes b and leaves one conversation.
    store.Conversations.pop_back();
    return {};
  }));
  EXPECT_EQ(Load(path)->Conversations.size(), 1u);
  EXPECT_NE(::access((path + ".lock").c_str(), F_OK), 0);
}

TEST(StoreUpdate, LoadErrorIsReturnedAndLockReleased) {
  TempDir dir;
  const std::string path = dir.file("a.json");
  // Valid JSON with an unsupported version, so Load fails after decoding and Update must return
  // before calling the change.
  writeFile(path, R"({"version": 3})");
  bool called = false;
  auto result = Update(path, [&](Store&) -> Status {
    called = true;
    return {};
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "memory store version 3 is not supported");
  EXPECT_FALSE(called);
  // The early return on a load error must give up the lock as well, or the next update would find
  // it held.
  EXPECT_NE(::access((path + ".lock").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace kest::archive
