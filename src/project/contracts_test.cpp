/*
 * Checks how work contracts are named, stored, found, updated and printed. The fixture gives a
 * test its own project folder, and contracts get there in two ways: through createContract, or as
 * raw JSON that plant writes to imitate another program. Results are then read back through
 * listContracts and loadContract, or as file text and permission bits, so the library calls and
 * the files on disk are checked against one another. Times are passed in nearly everywhere, which
 * lets ids, stamps and sort order be compared exactly. The last group compares the two text
 * renderings character for character.
 */
#include "project/contracts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/test_util.h"

namespace kest::project {
namespace {

namespace fs = std::filesystem;
using kest::testing::readFile;
using kest::testing::TempDir;
using kest::testing::writeFile;

// The instant that reads y-mo-d h:mi:s on the local clock.
Time localCivil(int y, int mo, int d, int h, int mi, int s) {
  // The fields are first read without an offset to look up the local one, then read again with it.
  // Ids carry local time, so a fixed offset here would make the expected "20250307-140509" depend
  // on the machine's zone.
  const int offset = Time::FromCivil(y, mo, d, h, mi, s).Local().Offset();
  return Time::FromCivil(y, mo, d, h, mi, s, 0, offset);
}

class ContractsTest : public ::testing::Test {
 protected:
  std::string dir() const { return project_.path(); }
  std::string contracts(const std::string& name = "") const {
    return name.empty() ? project_.file(".kest/contracts") : project_.file(".kest/contracts/" + name);
  }
  // A gtest ASSERT cannot be used in a function that returns a value, so a failure is recorded
  // with EXPECT and a blank contract returned. The test then goes on, and its later checks see an
  // empty ID.
  kestContract create(const std::string& intent, const Time& now, std::vector<std::string> checks = {}) {
    auto c = createContract(dir(), intent, {}, checks, {}, {}, now);
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : kestContract{};
  }
  // A contract file with the given id and update time, written as another program might.
  void plant(const std::string& name, const std::string& id, const std::string& updated) {
    // The folder may not exist yet, as no createContract call need come first. The values are
    // pasted into the JSON unescaped, so pass no quotes or backslashes. The file name is
    // independent of the id, which lets tests show that lookup goes by the id inside.
    fs::create_directories(contracts());
    writeFile(contracts(name), R"({"id":")" + id + R"(","updated_at":")" + updated +
                                   R"(","status":"draft","intent":"planted )" + id + R"("})");
  }

  // gtest builds a new fixture object for each test, so no contracts carry over between tests.
  TempDir project_;
};

// Letters are lowercased and each run of other bytes becomes one dash, with none at the ends.
// Non-ASCII letters count as other bytes: in "Überprüfung ändern" the leading Ü vanishes, the ü
// splits "berpr" from "fung", and the space and ä together give one dash. When nothing is left,
// the slug is "work".
TEST(ContractIDTest, SlugRules) {
  const Time t = localCivil(2025, 3, 7, 14, 5, 9);
  struct Case {
    std::string intent, want;
  } cases[] = {
      {"Add OAuth2 login!", "20250307-140509-add-oauth2-login"},
      {"  --Fix   the__bug--  ", "20250307-140509-fix-the-bug"},
      {"Überprüfung ändern", "20250307-140509-berpr-fung-ndern"},
      {"日本語のみ", "20250307-140509-work"},
      {"!!!", "20250307-140509-work"},
      // Cut at 42 bytes, where a dash would otherwise end the slug.
      {"abcdefghij abcdefghij abcdefghij abcdefgh ijklmn", "20250307-140509-abcdefghij-abcdefghij-abcdefghij-abcdefgh"},
  };
  for (const Case& c : cases) EXPECT_EQ(contractID(t, c.intent), c.want) << c.intent;

  const std::string sixty = "aaaa bbbb cccc dddd eeee ffff gggg hhhh iiii jjjj kkkk llll";
  // The date, time and their dashes take 8 + 1 + 6 + 1 = 16 characters, so the slug starts at
  // index 16.
  const std::string slug = contractID(t, sixty).substr(16);
  EXPECT_LE(slug.size(), 42u);
  EXPECT_NE(slug.front(), '-');
  EXPECT_NE(slug.back(), '-');
}

TEST(CleanStringsTest, TrimsDropsEmptiesAndRepeats) {
  // Trimming comes before the comparison, so " a ", "a" and "a " count as one entry, and the first
  // occurrence fixes the order. A comma does not split an entry.
  EXPECT_EQ(cleanStrings({" a ", "a", "", "  ", "b", "a ", "c,d"}), (std::vector<std::string>{"a", "b", "c,d"}));
}

TEST_F(ContractsTest, CreateWritesAPrivateDraftFile) {
  const Time t = localCivil(2025, 3, 7, 14, 5, 9);
  // The padded and repeated arguments show that createContract cleans its lists itself: the
  // criteria and the checks both shrink from two entries to one.
  auto c = createContract(dir(), "  Add OAuth2 login!  ", {" a ", "a"}, {"npm test", " npm test"}, {"src/**"},
                          {"go.sum"}, t);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->ID, "20250307-140509-add-oauth2-login");
  EXPECT_EQ(c->Status, "draft");
  EXPECT_EQ(c->Intent, "Add OAuth2 login!");
  EXPECT_EQ(c->SuccessCriteria, std::vector<std::string>{"a"});
  ASSERT_EQ(c->Checks.size(), 1u);
  EXPECT_EQ(c->Checks[0].Type, "cli");
  EXPECT_EQ(c->Checks[0].Command, "npm test");

  const std::string file = contracts(c->ID + ".json");
  // The file holds local time with its offset, and a new contract has the same stamp for creation
  // and update.
  const std::string stamp = t.Local().FormatRFC3339Nano();
  // The whole text is compared, so key order, the two-space indent and the missing final newline
  // are all fixed. There is no "proofs" key while the contract has none.
  EXPECT_EQ(readFile(file), "{\n"
                            "  \"id\": \"20250307-140509-add-oauth2-login\",\n"
                            "  \"created_at\": \"" + stamp + "\",\n"
                            "  \"updated_at\": \"" + stamp + "\",\n"
                            "  \"status\": \"draft\",\n"
                            "  \"intent\": \"Add OAuth2 login!\",\n"
                            "  \"success_criteria\": [\n"
                            "    \"a\"\n"
                            "  ],\n"
                            "  \"allowed_paths\": [\n"
                            "    \"src/**\"\n"
                            "  ],\n"
                            "  \"forbidden_paths\": [\n"
                            "    \"go.sum\"\n"
                            "  ],\n"
                            "  \"checks\": [\n"
                            "    {\n"
                            "      \"type\": \"cli\",\n"
                            "      \"command\": \"npm test\"\n"
                            "    }\n"
                            "  ]\n"
                            "}");
  // Equality, not a bit test, is needed here: the file must be exactly 0600 and its folder exactly
  // 0700, with nothing for group or others.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(contracts()).permissions() & fs::perms::mask, fs::perms::owner_all);

  // An empty criteria list is filled with two general ones, so a new contract has something to be
  // judged by.
  auto defaults = createContract(dir(), "x", {}, {}, {}, {}, t);
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->SuccessCriteria, (std::vector<std::string>{"Implementation satisfies the stated intent.",
                                                                 "Verification passes without regressions."}));
  // The intent is trimmed before the emptiness check, so whitespace alone is refused.
  auto empty = createContract(dir(), " \t\n", {}, {}, {}, {}, t);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "contract intent cannot be empty");
}

TEST_F(ContractsTest, SameSecondAndSlugNeverOverwrites) {
  const Time t = localCivil(2025, 3, 7, 14, 5, 9);
  // All three share one instant, and "same WORK" lowercases to the same slug, so the ids would
  // collide. The later ones take -2 and -3 instead of replacing the first file.
  kestContract first = create("Same work", t, {"first"});
  kestContract second = create("Same work", t, {"second"});
  kestContract third = create("same WORK", t);
  EXPECT_EQ(first.ID, "20250307-140509-same-work");
  EXPECT_EQ(second.ID, "20250307-140509-same-work-2");
  EXPECT_EQ(third.ID, "20250307-140509-same-work-3");
  auto all = listContracts(dir());
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  // Each file kept its own checks.
  for (const kestContract& c : *all) {
    // The third contract was made without checks, so at(0) must not be reached for it.
    if (c.ID == first.ID) {
      EXPECT_EQ(c.Checks.at(0).Command, "first");
    } else if (c.ID == second.ID) {
      EXPECT_EQ(c.Checks.at(0).Command, "second");
    }
  }
  // No temporary file is left behind.
  for (const auto& e : fs::directory_iterator(contracts())) EXPECT_TRUE(e.path().string().ends_with(".json"));
}

TEST_F(ContractsTest, RoundTripKeepsOffsetsAndProofs) {
  kestContract c;
  c.ID = "20250307-140509-x";
  // The 120000000 nanoseconds print as ".12", without trailing zeros, and the two-hour offset
  // stays "+02:00" instead of turning into local time or UTC.
  c.CreatedAt = Time::FromCivil(2025, 3, 7, 14, 5, 9, 120000000, 2 * 3600);
  c.UpdatedAt = c.CreatedAt;
  c.Status = "draft";
  c.Intent = "x <&> \x1b[31m";
  verify::Check http;
  http.Type = "http";
  http.StartCommand = "node server.js";
  http.Port = 8080;
  verify::HTTPRequest health;
  health.Path = "/health";
  health.ExpectStatus = 204;
  http.Requests.push_back(health);
  c.Checks = {http};
  // addProof does more than append: it sets Status from the proof's result and UpdatedAt from its
  // time. After a failed and then a passed proof, the contract therefore reads "passed" with the
  // second proof's time.
  c.addProof({.Time = Time::FromCivil(2025, 3, 8, 9, 0, 0, 0, -5 * 3600), .Kind = "replay", .Passed = false});
  c.addProof({.Time = Time::FromCivil(2025, 3, 8, 10, 0, 0, 0, 0),
              .Kind = "agent-run",
              .Passed = true,
              .Detail = "done",
              .Engine = "anthropic:claude",
              .InputTokens = 12,
              .OutputTokens = 3});
  EXPECT_EQ(c.Status, "passed");
  EXPECT_EQ(c.UpdatedAt, c.Proofs.back().Time);

  const std::string text = encodeContract(c);
  EXPECT_NE(text.find("\"created_at\": \"2025-03-07T14:05:09.12+02:00\""), std::string::npos) << text;
  // A false "passed" is still written, while the empty detail and engine and the zero token counts
  // leave no keys.
  EXPECT_NE(text.find("\"time\": \"2025-03-08T09:00:00-05:00\",\n      \"kind\": \"replay\",\n      \"passed\": false\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\\u003c\\u0026\\u003e \\u001b[31m"), std::string::npos) << text;
  auto back = decodeContract(text);
  ASSERT_TRUE(back) << back.error().message();
  // Encoding the decoded contract again and comparing the texts covers all written fields at once,
  // including the offsets, which comparing instants would miss.
  EXPECT_EQ(encodeContract(*back), text);
  EXPECT_EQ(back->CreatedAt.Offset(), 2 * 3600);
  EXPECT_EQ(back->Checks.at(0).Requests.at(0).ExpectStatus, 204);
}

TEST_F(ContractsTest, ListingIgnoresDamagedFilesAndSortsByInstant) {
  // Text order would put the +02:00 time last; as instants it is the earliest.
  plant("a.json", "a", "2025-01-01T10:30:00+02:00");  // 08:30Z
  plant("b.json", "b", "2025-01-01T09:00:00Z");
  plant("c.json", "c", "2025-01-01T08:45:00.5Z");
  // From here on come entries that must be skipped without failing the listing: broken JSON, an
  // empty id, a wrong type, an unreadable time, an id with path parts, a non-object, and names
  // that do not end in lowercase ".json".
  writeFile(contracts("bad.json"), "{not json");
  writeFile(contracts("empty-id.json"), R"({"id":"","intent":"x"})");
  writeFile(contracts("wrong-type.json"), R"({"id":"w","proofs":{}})");
  writeFile(contracts("bad-time.json"), R"({"id":"t","updated_at":"yesterday"})");
  writeFile(contracts("escape.json"), R"({"id":"../../escape","intent":"x"})");
  writeFile(contracts("array.json"), "[]");
  writeFile(contracts("notes.txt"), R"({"id":"txt"})");
  writeFile(contracts("upper.JSON"), R"({"id":"upper"})");
  fs::create_directories(contracts("folder.json"));
  TempDir outside;
  // The 2030 time would put this contract first if the link were followed, so a leak could not go
  // unnoticed in the order below.
  writeFile(outside.file("real.json"), R"({"id":"linked","updated_at":"2030-01-01T00:00:00Z"})");
  fs::create_symlink(outside.file("real.json"), contracts("linked.json"));
  // Opening a FIFO for reading normally blocks until a writer appears, so a listing that did so
  // would hang here.
  ASSERT_EQ(::mkfifo(contracts("fifo.json").c_str(), 0600), 0);

  auto all = listContracts(dir());
  ASSERT_TRUE(all) << all.error().message();
  std::vector<std::string> ids;
  for (const auto& c : *all) ids.push_back(c.ID);
  // Newest first: b at 09:00Z, c at 08:45:00.5Z, a at 08:30Z.
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "c", "a"}));

  // The reference is trimmed before use, and the error for " zz " quotes the trimmed text too.
  auto latest = loadContract(dir(), "  latest ");
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->ID, "b");
  auto missing = loadContract(dir(), " zz ");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "contract \"zz\" not found");
}

TEST_F(ContractsTest, PrefixPicksTheMostRecentlyUpdated) {
  plant("1.json", "20250307-090000-old", "2025-03-07T09:00:00Z");
  plant("2.json", "20250307-100000-new", "2025-03-07T08:00:00Z");
  plant("3.json", "20250308-100000-other", "2025-03-09T08:00:00Z");
  // Two ids start with "20250307". The one with the earlier id was updated at 09:00, the other at
  // 08:00, so the update time decides and not the id. The third is newer still but does not match
  // the prefix.
  auto c = loadContract(dir(), "20250307");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ID, "20250307-090000-old");
  // A full id finds its own contract although a more recently updated one exists.
  c = loadContract(dir(), "20250307-100000-new");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ID, "20250307-100000-new");
  // An empty reference acts like "latest".
  c = loadContract(dir(), "");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ID, "20250308-100000-other");
}

// A missing folder is an ordinary state for listing, which succeeds with nothing, but loading has
// to return a contract and so fails.
TEST_F(ContractsTest, NoFolderMeansNoContracts) {
  auto all = listContracts(dir());
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
  auto c = loadContract(dir(), "latest");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "no contracts found");
}

TEST_F(ContractsTest, UpdateKeepsWhatOthersWroteAndFallsBackWhenGone) {
  kestContract mine = create("Shared", localCivil(2025, 3, 7, 14, 5, 9));
  // Another process appends a proof meanwhile.
  auto theirs = updateContract(dir(), mine, [](kestContract& c) {
    c.addProof({.Time = Time::FromUnix(1741356000), .Kind = "replay", .Passed = true});
  });
  ASSERT_TRUE(theirs);
  // The copy in mine still has no proofs, yet the result has two: the change is applied to what is
  // stored, not to the caller's copy. Writing mine back would have dropped the first proof.
  auto both = updateContract(dir(), mine, [](kestContract& c) {
    c.addProof({.Time = Time::FromUnix(1741357000), .Kind = "agent-run", .Passed = false});
  });
  ASSERT_TRUE(both);
  ASSERT_EQ(both->Proofs.size(), 2u);
  auto stored = loadContract(dir(), mine.ID);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Proofs.size(), 2u);
  // The later proof failed, so the status follows it, although the first one passed.
  EXPECT_EQ(stored->Status, "failed");

  // Deleted during the run: our own copy is written back.
  fs::remove(contracts(mine.ID + ".json"));
  auto again = updateContract(dir(), mine, [](kestContract& c) { c.Status = "running"; });
  ASSERT_TRUE(again);
  // The proofs went with the file. The caller's copy never had them, since the earlier updates
  // left it unchanged.
  EXPECT_TRUE(again->Proofs.empty());
  stored = loadContract(dir(), mine.ID);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Status, "running");
}

// Eight threads add ten proofs each to one contract. If two updates could read the same file
// before either wrote it, one proof would be lost and the total would fall short of 80.
TEST_F(ContractsTest, ConcurrentUpdatesLoseNoProof) {
  kestContract mine = create("Busy", localCivil(2025, 3, 7, 14, 5, 9));
  constexpr int kThreads = 8, kEach = 10;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The loop variable i is captured by value because it changes while the thread runs; the rest
    // is shared by reference and outlives the threads, which are joined below. Details are
    // distinct: thread 3, round 7 writes "307".
    threads.emplace_back([&, i] {
      for (int j = 0; j < kEach; ++j) {
        auto r = updateContract(dir(), mine, [&](kestContract& c) {
          c.addProof({.Time = Time::Now(), .Kind = "replay", .Passed = true, .Detail = std::to_string(i * 100 + j)});
        });
        EXPECT_TRUE(r);
      }
    });
  }
  for (auto& t : threads) t.join();
  auto stored = loadContract(dir(), mine.ID);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Proofs.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST_F(ContractsTest, LinkedFoldersAreRefused) {
  TempDir outside;
  const Time t = localCivil(2025, 3, 7, 14, 5, 9);
  struct Case {
    std::string name, linkAt;
  } cases[] = {{".kest", ".kest"}, {"contracts", ".kest/contracts"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir project;
    // The link's parent must be a real folder. In the first case the link itself takes the name
    // .kest, so making that folder would block it.
    if (c.linkAt != ".kest") fs::create_directories(project.file(".kest"));
    fs::create_symlink(outside.path(), project.file(c.linkAt));
    auto made = createContract(project.path(), "x", {}, {}, {}, {}, t);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(),
              "creating contracts directory: open " + project.file(c.linkAt) + ": is a symbolic link");
    // A link is an error even for listing, unlike a missing folder, which gives an empty list.
    auto listed = listContracts(project.path());
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message(), "open " + project.file(c.linkAt) + ": is a symbolic link");
    // Nothing may have been created through the link before the refusal.
    EXPECT_TRUE(fs::is_empty(outside.path()));
  }
}

TEST(ContractTextTest, FormatAndContext) {
  kestContract c;
  c.ID = "20250307-140509-x";
  // This status does not last: the proofs added below replace it, and the printed one is "passed".
  c.Status = "failed";
  c.Intent = "Do x";
  c.SuccessCriteria = {"works"};
  c.ForbiddenPaths = {"go.sum"};
  verify::Check cli, http;
  cli.Type = "cli";
  cli.Command = "npm test";
  http.Type = "http";
  // This check has no Command, so both renderings show a bare bullet for it.
  http.Port = 1;
  c.Checks = {cli, http};
  // The proof is printed in its own offset, so 14:05:09 at +01:00 stays 14:05:09 in any zone. Line
  // breaks in the detail become " | ".
  c.addProof({.Time = Time::FromCivil(2025, 3, 7, 14, 5, 9, 0, 3600),
              .Kind = "agent-run",
              .Passed = false,
              .Detail = "one\ntwo\nthree",
              .Engine = "openai:gpt"});
  c.addProof({.Time = Time::FromCivil(2025, 3, 8, 1, 2, 3), .Kind = "replay", .Passed = true,
              .Detail = std::string(200, 'x')});
  EXPECT_EQ(formatContract(c),
            "contract: 20250307-140509-x\n"
            "status:   passed\n"
            "intent:   Do x\n"
            "\n"
            "success criteria:\n"
            "  - works\n"
            "\n"
            "forbidden paths:\n"
            "  - go.sum\n"
            "\n"
            "checks:\n"
            "  - npm test\n"
            "  - \n"
            "\n"
            "proofs:\n"
            "  - 2025-03-07 14:05:09 FAIL agent-run\n"
            "    engine: openai:gpt\n"
            "    one | two | three\n"
            "  - 2025-03-08 01:02:03 PASS replay\n"
            "    " + std::string(160, 'x') + "…");
  EXPECT_EQ(contractContext(c),
            "### Active Kest contract: 20250307-140509-x\n"
            "Intent: Do x\n"
            "Success criteria:\n"
            "- works\n"
            "Forbidden paths:\n"
            "- go.sum\n"
            "Required contract checks:\n"
            "- npm test\n"
            "- \n"
            "Before claiming completion, satisfy this contract and preserve proof in the final response.\n");
  kestContract bare;
  bare.ID = "b";
  bare.Intent = "i";
  // Empty lists leave out their headings as well. This text has no final newline, whereas the
  // context text ends with one.
  EXPECT_EQ(formatContract(bare), "contract: b\nstatus:   \nintent:   i");
  EXPECT_EQ(contractContext(bare), "### Active Kest contract: b\nIntent: i\n"
                                   "Before claiming completion, satisfy this contract and preserve proof in the "
                                   "final response.\n");
}

}  // namespace
}  // namespace kest::project
