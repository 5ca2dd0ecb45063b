/*
 * Checks fingerprintFile against signatures computed separately from the same data in memory. The
 * sizes sit on both sides of the 1 MiB limit, and the remaining cases cover an empty file, a
 * shrunken one and paths that must not be opened.
 */
#include "autosync/fingerprint.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "autosync/test_support.h"
#include "base/hash.h"

namespace kest::autosync {
namespace {

using testing::TempDir;
using testing::writeFile;

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  // Without the i / 7 term the bytes would repeat every 256, and windows read at wrong offsets
  // could look alike.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

std::string windowSignature(const std::string& data) {
  const std::int64_t size = static_cast<std::int64_t>(data.size());
  Sha256 h;
  for (std::int64_t off : {std::int64_t{0}, size / 2 - 32768, size - 65536}) {
    std::string prefix = std::to_string(off) + ":";
    prefix.push_back('\0');
    h.Update(prefix);
    h.Update(std::string_view(data).substr(static_cast<std::size_t>(off), 65536));
  }
  return "sha256:" + h.HexFinal();
}

TEST(Fingerprint, WholeFileUpToOneMiBThenThreeWindows) {
  TempDir dir;
  const std::string small = dir.file("small.jsonl");
  const std::string exact = pattern(1048576);
  writeFile(small, exact);
  auto a = fingerprintFile(small, 1048576, 42);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->Size, 1048576);
  EXPECT_EQ(a->ModifiedNs, 42);
  EXPECT_EQ(a->Signature, "sha256:" + Sha256Hex(exact));

  const std::string large = dir.file("large.jsonl");
  // One byte over the limit is enough to switch to windows.
  const std::string bigger = pattern(1048577);
  writeFile(large, bigger);
  auto b = fingerprintFile(large, 1048577, 7);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->Signature, windowSignature(bigger));

  // A change outside the three windows of a large file is not seen.
  std::string edited = bigger;
  // Offset 300000 lies between the first window, which ends at 65536, and the middle one, which
  // starts at 491520.
  edited[300000] ^= 1;
  writeFile(large, edited);
  auto c = fingerprintFile(large, 1048577, 7);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Signature, b->Signature);

  auto empty = fingerprintFile((writeFile(dir.file("e.jsonl"), ""), dir.file("e.jsonl")), 0, 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Signature, "sha256:" + Sha256Hex(""));
}

TEST(Fingerprint, ShrunkLargeFileAndRefusedOpens) {
  TempDir dir;
  const std::string p = dir.file("t.jsonl");
  writeFile(p, pattern(2 * 1048576));
  // Discovery saw 3 MiB; the last window is no longer there.
  auto shrunk = fingerprintFile(p, 3 * 1048576, 0);
  // The middle window ends at 1605632, still inside the 2 MiB file; the last starts at 3080192,
  // beyond its end.
  ASSERT_FALSE(shrunk);
  EXPECT_NE(shrunk.error().message().find("file ended early"), std::string::npos);

  const std::string link = dir.file("link.jsonl");
  // The target is a regular file, so the refusal comes from the link itself.
  ASSERT_EQ(::symlink(p.c_str(), link.c_str()), 0);
  auto viaLink = fingerprintFile(link, 10, 0);
  ASSERT_FALSE(viaLink);
  EXPECT_EQ(viaLink.error().message(), "open " + link + ": not a regular file");
  EXPECT_FALSE(fingerprintFile(dir.file("missing.jsonl"), 1, 0));
}

}  // namespace
}  // namespace kest::autosync
