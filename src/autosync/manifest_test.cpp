/*
 * Saves manifests, checks their exact text and file mode, and loads them back, then feeds
 * loadManifest files it must turn into an empty manifest. A load straight after a save can be
 * answered from the copy saveManifest keeps in memory. Text put in place with writeFile goes
 * through the JSON decoder instead, so both routes are exercised.
 */
#include "autosync/manifest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "autosync/test_support.h"

namespace kest::autosync {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;

TEST(Manifest, SavesSortedIndentedPrivateAndLoadsBack) {
  TempDir dir;
  const std::string path = dir.file("state/archive.json.sync.json");
  Manifest m;
  // Inserted in reverse order to show that the output is sorted. The time needs more than 53 bits,
  // so passing it through a double would alter it.
  m.Files["/h/b.jsonl"] = {10, 1700000000123456789, "sha256:bb"};
  m.Files["/h/a.jsonl"] = {5, 1, "sha256:aa"};
  ASSERT_TRUE(saveManifest(path, m));
  EXPECT_EQ(readFile(path),
            "{\n"
            "  \"files\": {\n"
            "    \"/h/a.jsonl\": {\n"
            "      \"modified_ns\": 1,\n"
            "      \"signature\": \"sha256:aa\",\n"
            "      \"size\": 5\n"
            "    },\n"
            "    \"/h/b.jsonl\": {\n"
            "      \"modified_ns\": 1700000000123456789,\n"
            "      \"signature\": \"sha256:bb\",\n"
            "      \"size\": 10\n"
            "    }\n"
            "  },\n"
            "  \"version\": 2\n"
            "}\n");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(loadManifest(path), m);
  // Saving again replaces the file and leaves no temporary file behind.
  m.Files.erase("/h/a.jsonl");
  ASSERT_TRUE(saveManifest(path, m));
  EXPECT_EQ(loadManifest(path), m);
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.file("state"))) {
    (void)e;
    // A temporary file left beside the manifest would make this 2.
    ++entries;
  }
  EXPECT_EQ(entries, 1);

  // A manifest written with its keys in another order still loads.
  writeFile(path,
            "{\"version\": 2, \"files\": {\"/h/b.jsonl\": "
            "{\"size\": 10, \"modified_ns\": 1700000000123456789, \"signature\": \"sha256:bb\"}}}\n");
  // The rewrite changed what stat reports, so the remembered copy no longer applies and the text
  // is decoded.
  EXPECT_EQ(loadManifest(path), m);
}

// A FIFO where the manifest belongs is unreadable, never a hang.
TEST(Manifest, FifoReadsAsEmpty) {
  TempDir dir;
  const std::string path = dir.file("m.json");
  // With no writer, a plain blocking open for reading would wait here forever.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(loadManifest(path), Manifest{});
}

TEST(Manifest, UnusableFilesGiveAnEmptyManifest) {
  TempDir dir;
  const std::string path = dir.file("m.json");
  const Manifest empty;
  // An absent version reads as 0 and is refused like version 1. One bad fingerprint member
  // discards the whole manifest, not just its entry.
  for (const char* text : {"", "not json", "{\"version\":1,\"files\":{}}", "{\"files\":{}}",
                           "{\"version\":\"2\"}", "{\"version\":2,\"files\":{\"/a\":{\"size\":\"x\"}}}",
                           "[2]"}) {
    writeFile(path, text);
    Manifest m = loadManifest(path);
    EXPECT_EQ(m, empty) << text;
    EXPECT_EQ(m.Version, 2);
  }
  EXPECT_EQ(loadManifest(dir.file("missing.json")), empty);
  writeFile(path, "{\"version\":2}");
  EXPECT_EQ(loadManifest(path), empty);
  // Member names match regardless of case, unknown members are ignored, and the absent modified_ns
  // becomes 0.
  writeFile(path, "{\"VERSION\":2,\"files\":{\"/a\":{\"size\":3,\"signature\":\"sha256:x\",\"extra\":true}}}");
  Manifest m = loadManifest(path);
  ASSERT_EQ(m.Files.count("/a"), 1u);
  EXPECT_EQ(m.Files["/a"], (Fingerprint{3, 0, "sha256:x"}));
}

TEST(Manifest, KeyOfAPathThatIsNotUTF8SurvivesTheRoundTrip) {
  TempDir dir;
  const std::string path = dir.file("m.json");
  const std::string key = manifestKey("/h/caf\xe9.jsonl");
  Manifest m;
  m.Files[key] = {1, 2, "sha256:c"};
  ASSERT_TRUE(saveManifest(path, m));
  EXPECT_EQ(loadManifest(path).Files.count(key), 1u);
}

TEST(Manifest, SaveFailureIsReported) {
  TempDir dir;
  // A regular file stands where the directory is needed, so saving fails before any temporary file
  // is created.
  writeFile(dir.file("file"), "x");
  EXPECT_FALSE(saveManifest(dir.file("file/m.json"), Manifest{}));
}

}  // namespace
}  // namespace kest::autosync
