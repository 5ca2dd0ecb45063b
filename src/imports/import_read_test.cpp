#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "archive/test_util.h"
#include "imports/import.h"

namespace kest::imports {
namespace {

using archive::testing::TempDir;
using archive::testing::writeFile;

// Writes a ZIP with the given entries (name, content) in this order.
void writeZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr) << err;
  for (const auto& [name, content] : entries) {
    zip_source_t* src = zip_source_buffer(za, content.data(), content.size(), 0);
    ASSERT_NE(src, nullptr);
    if (!name.empty() && name.back() == '/') {
      zip_source_free(src);
      ASSERT_GE(zip_dir_add(za, name.c_str(), ZIP_FL_ENC_UTF_8), 0);
    } else {
      ASSERT_GE(zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8), 0);
    }
  }
  ASSERT_EQ(zip_close(za), 0);
}

std::string errorOf(const Result<ImportInput>& r) { return r ? "<no error>" : r.error().message(); }

TEST(ReadImport, PlainFileAndDirectory) {
  TempDir dir;
  writeFile(dir.file("export.json"), "[1]");
  auto file = readImport(dir.file("export.json"));
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->Data, "[1]");
  EXPECT_EQ(file->Source, dir.file("export.json"));

  ::mkdir(dir.file("unpacked").c_str(), 0700);
  writeFile(dir.file("unpacked/conversations.json"), "[2]");
  auto folder = readImport(dir.file("unpacked") + "/");
  ASSERT_TRUE(folder) << folder.error().message();
  EXPECT_EQ(folder->Data, "[2]");
  EXPECT_EQ(folder->Source, dir.file("unpacked/conversations.json"));

  // A link is followed, to a file or to a directory.
  ASSERT_EQ(::symlink(dir.file("unpacked").c_str(), dir.file("link").c_str()), 0);
  auto linked = readImport(dir.file("link"));
  ASSERT_TRUE(linked) << linked.error().message();
  EXPECT_EQ(linked->Data, "[2]");
}

TEST(ReadImport, MissingInputs) {
  TempDir dir;
  EXPECT_EQ(errorOf(readImport(dir.file("nope.json"))),
            "reading import: stat " + dir.file("nope.json") + ": no such file or directory");
  ::mkdir(dir.file("empty").c_str(), 0700);
  EXPECT_EQ(errorOf(readImport(dir.file("empty"))),
            "reading import: open " + dir.file("empty/conversations.json") + ": no such file or directory");
  // A conversations.json that is itself a folder is no regular file.
  ::mkdir(dir.file("odd").c_str(), 0700);
  ::mkdir(dir.file("odd/conversations.json").c_str(), 0700);
  EXPECT_EQ(errorOf(readImport(dir.file("odd"))),
            "reading import: " + dir.file("odd/conversations.json") + " is not a regular file");
}

// Anything but a regular file is refused at once: a FIFO without a writer would
// block an ordinary open, and a device like /dev/zero never ends.
TEST(ReadImport, OnlyRegularFilesAndNoHang) {
  TempDir dir;
  ASSERT_EQ(::mkfifo(dir.file("pipe.json").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(dir.file("pipe.zip").c_str(), 0600), 0);
  auto run = [](std::string path) {
    return std::async(std::launch::async, [path] { return readImport(path); });
  };
  auto fifo = run(dir.file("pipe.json"));
  auto fifoZip = run(dir.file("pipe.zip"));
  auto zero = run("/dev/zero");
  for (auto* f : {&fifo, &fifoZip, &zero}) {
    ASSERT_EQ(f->wait_for(std::chrono::seconds(10)), std::future_status::ready) << "import read hung";
  }
  EXPECT_EQ(errorOf(fifo.get()), "reading import: " + dir.file("pipe.json") + " is not a regular file");
  EXPECT_EQ(errorOf(fifoZip.get()), "reading import: " + dir.file("pipe.zip") + " is not a regular file");
  EXPECT_EQ(errorOf(zero.get()), "reading import: /dev/zero is not a regular file");
}

TEST(ReadImport, SizeLimit) {
  TempDir dir;
  writeFile(dir.file("eight.json"), "12345678");
  auto exact = readImport(dir.file("eight.json"), 8);
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->Data, "12345678");
  EXPECT_EQ(errorOf(readImport(dir.file("eight.json"), 7)), "import is larger than 512 MiB");

  // The size a file reports is only a hint: /proc files report 0 and still have
  // content, as a file that grows while it is read has more than it reported.
  EXPECT_EQ(errorOf(readImport("/proc/self/status", 16)), "import is larger than 512 MiB");
  auto proc = readImport("/proc/self/status");
  ASSERT_TRUE(proc) << proc.error().message();
  EXPECT_NE(proc->Data.find("Name:"), std::string::npos);

  // The real limit, on a sparse file: one byte more than 512 MiB fails before a
  // single byte is read.
  const std::string big = dir.file("big.json");
  int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxImportBytes) + 1), 0);
  ::close(fd);
  EXPECT_EQ(errorOf(readImport(big)), "import is larger than 512 MiB");
}

TEST(ReadImport, ZipEntries) {
  TempDir dir;
  const std::string zip = dir.file("EXPORT.ZIP");
  writeZip(zip, {{"readme.txt", "hello"},
                 {"export/", ""},
                 {"export/Conversations.JSON", "[\"first\"]"},
                 {"conversations.json", "[\"second\"]"}});
  auto r = readImport(zip);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Data, "[\"first\"]");
  EXPECT_EQ(r->Source, zip + "!export/Conversations.JSON");

  const std::string without = dir.file("other.zip");
  writeZip(without, {{"conversations.json.bak", "x"}, {"chat.html", "<p>"}});
  EXPECT_EQ(errorOf(readImport(without)), "export zip does not contain conversations.json");

  writeFile(dir.file("fake.zip"), "this is not a zip archive at all");
  EXPECT_EQ(errorOf(readImport(dir.file("fake.zip"))), "opening export zip: not a zip archive");

  // Above the limit, by the declared size.
  const std::string large = dir.file("large.zip");
  writeZip(large, {{"conversations.json", std::string(100, 'x')}});
  EXPECT_EQ(errorOf(readImport(large, 99)), "conversations.json in export zip is larger than 512 MiB");
  auto exact = readImport(large, 100);
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->Data.size(), 100u);
}

// A ZIP entry may inflate to far more than it declares. It is refused one byte past
// the limit, and the read never holds room for more than that.
TEST(ReadImport, InflatingZipEntryIsCutAtTheLimit) {
  TempDir dir;
  const std::string zip = dir.file("bomb.zip");
  writeZip(zip, {{"conversations.json", std::string(300000, '0')}});
  std::string bytes = archive::testing::readFile(zip);
  const std::uint32_t declared = 100;  // the uncompressed size in both headers
  std::memcpy(&bytes[bytes.find(std::string("PK\x03\x04", 4)) + 22], &declared, 4);
  std::memcpy(&bytes[bytes.find(std::string("PK\x01\x02", 4)) + 24], &declared, 4);
  writeFile(zip, bytes);
  EXPECT_EQ(errorOf(readImport(zip, 100000)), "conversations.json in export zip is larger than 512 MiB");
  auto whole = readImport(zip, 300000);
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(whole->Data.size(), 300000u);
}

TEST(ReadCapped, RoomNeverPassesTheLimitPlusOne) {
  struct Case {
    std::size_t limit, hint, available;
  } cases[] = {
      {100000, 100, 300000},    // far more than claimed
      {100000, 0, 100000},      // exactly the limit
      {70000, 65535, 1 << 20},  // the last step would double past the cap
      {10, 1 << 20, 50},        // a hint above the limit
  };
  for (const Case& c : cases) {
    std::size_t given = 0;
    std::string out;
    const bool ok = readCappedFrom(
        [&](char* buf, std::size_t size) -> std::int64_t {
          const std::size_t n = std::min({size, c.available - given, std::size_t{8192}});
          std::memset(buf, 'x', n);
          given += n;
          return static_cast<std::int64_t>(n);
        },
        c.limit, c.hint, out);
    EXPECT_TRUE(ok);
    EXPECT_EQ(out.size(), std::min(c.available, c.limit + 1)) << c.limit;
    EXPECT_LE(out.capacity(), std::max<std::size_t>(c.limit + 1, 4096)) << c.limit;
  }
  std::string out;
  EXPECT_FALSE(readCappedFrom([](char*, std::size_t) -> std::int64_t { return -1; }, 10, 0, out));
}

// An entry whose data does not match its checksum fails while it is read; one
// that cannot be decompressed fails when it is opened.
TEST(ReadImport, DamagedZipEntry) {
  TempDir dir;
  const std::string zip = dir.file("damaged.zip");
  const std::string content = "[\"" + std::string(200, 'a') + "\"]";
  int err = 0;
  zip_t* za = zip_open(zip.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr);
  zip_source_t* src = zip_source_buffer(za, content.data(), content.size(), 0);
  zip_int64_t index = zip_file_add(za, "conversations.json", src, 0);
  ASSERT_GE(index, 0);
  ASSERT_EQ(zip_set_file_compression(za, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0), 0);
  ASSERT_EQ(zip_close(za), 0);
  std::string bytes = archive::testing::readFile(zip);
  const std::size_t at = bytes.find(std::string(200, 'a'));
  ASSERT_NE(at, std::string::npos);
  bytes[at + 10] = 'b';
  writeFile(zip, bytes);
  EXPECT_EQ(errorOf(readImport(zip)), "reading conversations.json in export zip: CRC error");

  // An entry stored with a compression method nobody knows cannot be opened.
  const std::size_t central = bytes.find(std::string("PK\x01\x02", 4));
  ASSERT_NE(central, std::string::npos);
  bytes[central + 10] = 77;
  writeFile(zip, bytes);
  EXPECT_EQ(errorOf(readImport(zip)), "opening conversations.json in export zip: compression method not supported");
}

}  // namespace
}  // namespace kest::imports
