/*
 * Checks recall against archive files written to a temporary folder. Two conversations share
 * project "app" and one workspace, and a third sits in "other", so a result that crosses the
 * project boundary is visible by its ID or text. The lookup test uses the store and index loaded
 * during setup, while the RecallScoped tests pass the file path and so cover loading as well. The
 * JSON test needs no archive.
 */
#include "memorymcp/recall.h"

#include <gtest/gtest.h>

#include "archive/scope.h"
#include "memorymcp/cache.h"
#include "memorymcp/test_util.h"
#include "search/compact.h"

namespace kest::memorymcp {
namespace {

using testing::conversation;
using testing::saveArchive;
using testing::TempDir;

// GoogleTest builds a new fixture object for each test, so SetUp writes the three conversations
// again and a test may overwrite the file freely.
class RecallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("archive.json");
    // The last argument decides recency: a2 with 5 is newer than a1 with 1, which is the order the
    // continuation lookup is expected to return.
    saveArchive(path_, {
                           conversation("a1", "chatgpt", "app", ws_, {"Rotate the signing keys every quarter"}, 1),
                           conversation("a2", "chatgpt", "app", ws_, {"Latest: the release train leaves Friday"}, 5),
                           conversation("o1", "claude", "other", "", {"Kubernetes ingress uses nginx"}, 2),
                       });
    archiveCache cache(path_);
    auto loaded = cache.load();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs on an archive
    // that did not load.
    ASSERT_TRUE(loaded.has_value());
    // The cache is local to SetUp, so the tests rely on this member to keep the store and index
    // alive.
    archive_ = *loaded;
  }

  // The IDs keep the order of the results, so comparing them checks ranking as well as membership.
  std::vector<std::string> ids(const ScopedResults& r) {
    std::vector<std::string> out;
    for (const auto& x : r.results) out.push_back(x.Conversation->ID);
    return out;
  }

  TempDir dir_;
  std::string path_;
  std::string ws_ = archive::WorkspaceID("/work/app");
  LoadedArchive archive_;
};

TEST_F(RecallTest, ProjectFirstWidensOnlyWhenNotStrict) {
  std::vector<std::string> q = {"kubernetes ingress"};
  const search::SearchIndex* index = archive_.index.get();

  ScopedResults strict = searchProjectFirstMany(archive_.store, index, q, "app", ws_, "", 4, true);
  EXPECT_TRUE(strict.results.empty());
  EXPECT_EQ(strict.project, "app");

  // o1 has an empty workspace ID, so finding it shows that the wide pass drops the workspace
  // filter as well as the project.
  ScopedResults widened = searchProjectFirstMany(archive_.store, index, q, "app", ws_, "", 4, false);
  EXPECT_EQ(ids(widened), std::vector<std::string>{"o1"});
  EXPECT_EQ(widened.project, "");

  // Strict has no effect here, because without a project there is no narrow pass to stop at.
  ScopedResults everywhere = searchProjectFirstMany(archive_.store, index, q, "", "", "", 4, true);
  EXPECT_EQ(ids(everywhere), std::vector<std::string>{"o1"});
  EXPECT_EQ(everywhere.project, "");

  ScopedResults recent = recentProjectFirst(archive_.store, "app", ws_, "", 4, true);
  EXPECT_EQ(ids(recent), (std::vector<std::string>{"a2", "a1"}));
  EXPECT_EQ(recent.project, "app");
  // No conversation belongs to "missing", so the lookup widens, and all three fit within the limit
  // of 4.
  ScopedResults nowhere = recentProjectFirst(archive_.store, "missing", "", "", 4, false);
  EXPECT_EQ(ids(nowhere).size(), 3u);
  EXPECT_EQ(nowhere.project, "");
}

TEST_F(RecallTest, RecallScopedGenericQueryGivesTheRecencyPack) {
  auto out = RecallScoped(path_, "continue where we left off", "app", ws_, 6000);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->SchemaVersion, 1);
  EXPECT_EQ(out->Project, "app");
  EXPECT_TRUE(out->Sufficient);
  EXPECT_EQ(out->ResultCount, 2);
  EXPECT_NE(out->Context.find("release train"), std::string::npos);
  // The text of o1 must be absent, which shows that the recency pack is held to "app".
  EXPECT_EQ(out->Context.find("Kubernetes"), std::string::npos);
  EXPECT_EQ(out->Sync, autosync::Report{});
  EXPECT_EQ(out->Notice, kBrowserRecallNotice);
}

TEST_F(RecallTest, RecallScopedWithoutEvidence) {
  auto out = RecallScoped(path_, "quantum chromodynamics", "app", ws_, 6000);
  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE(out->Sufficient);
  EXPECT_EQ(out->ResultCount, 0);
  // A miss still yields a pack text; comparing with the packer's own output for no results keeps
  // its wording out of this test.
  EXPECT_EQ(out->Context, search::CompactContextPack({}, "quantum chromodynamics", 6000));
  // Strict: another project's match is not borrowed.
  out = RecallScoped(path_, "kubernetes", "app", ws_, 6000);
  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE(out->Sufficient);
}

TEST_F(RecallTest, RecallScopedReadsTheArchiveAnew) {
  ASSERT_TRUE(RecallScoped(path_, "signing keys", "app", ws_, 6000)->Sufficient);
  // Saving replaces the earlier conversations, so an index kept from the first call would still
  // find a1. The next query leaves out "keys", since the new text contains that word.
  saveArchive(path_, {conversation("n1", "chatgpt", "app", ws_, {"Nothing about keys here"}, 9)});
  auto out = RecallScoped(path_, "signing", "app", ws_, 6000);
  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE(out->Sufficient);

  auto broken = RecallScoped(dir_.path(), "signing", "app", ws_, 6000);  // a folder is not an archive
  // A load failure has to surface as an error, not as a successful recall with no evidence.
  ASSERT_FALSE(broken.has_value());
}

TEST(ContextOutputJson, KeysInOrderAndProjectOmittedWhenEmpty) {
  ContextOutput o;
  o.SchemaVersion = 1;
  o.Context = "pack";
  o.Notice = "n";
  std::string text = WriteJson(toJson(o));
  EXPECT_EQ(text.find("\"project\""), std::string::npos);
  // The prefix pins the key order and stops where the sync report opens, so the report's own
  // fields are not fixed here.
  EXPECT_TRUE(text.starts_with(R"({"schema_version":1,"sufficient_evidence":false,"result_count":0,"context":"pack","sync":{)"))
      << text;
  // Validating with project absent confirms that the schema treats it as optional.
  EXPECT_TRUE(ContextOutput::JsonSchema().Validate(toJson(o)).has_value());
}

}  // namespace
}  // namespace kest::memorymcp
