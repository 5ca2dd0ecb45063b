#include "autosync/transcript_file.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "base/hash.h"
#include "base/unique_fd.h"

namespace kest::autosync {
namespace {

// A file in memory holding content, read from its start: lines of 32 MiB without
// a trip to the disk.
UniqueFd memoryFile(const std::string& content) {
  UniqueFd fd(::memfd_create("transcript", MFD_CLOEXEC));
  EXPECT_TRUE(fd.valid());
  EXPECT_EQ(::write(fd.get(), content.data(), content.size()), static_cast<ssize_t>(content.size()));
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
  return fd;
}

// Lines of kMaxLineBytes and one byte either side, with each kind of ending: the
// terminator (LF, CR LF, or a CR that ends the file) is not part of the limit.
TEST(LineReader, LimitCountsTheLineWithoutItsTerminator) {
  struct Ending {
    std::string name;
    std::string bytes;
    bool nextLine;  // another line follows
  };
  const Ending endings[] = {
      {"LF", "\n", true},
      {"CR LF", "\r\n", true},
      {"CR at the end of the file", "\r", false},
  };
  for (const Ending& e : endings) {
    for (std::size_t size : {kMaxLineBytes - 1, kMaxLineBytes, kMaxLineBytes + 1}) {
      SCOPED_TRACE(e.name + ", " + std::to_string(size) + " bytes");
      const std::string content = std::string(size, 'x') + e.bytes + (e.nextLine ? "next\n" : "");
      UniqueFd fd = memoryFile(content);
      LineReader reader(fd.get(), "t.jsonl");
      std::string_view line;
      auto got = reader.Next(&line);
      if (size > kMaxLineBytes) {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), "transcript line is longer than 32 MiB");
        continue;
      }
      ASSERT_TRUE(got) << got.error().message();
      ASSERT_TRUE(*got);
      EXPECT_EQ(line.size(), size);
      EXPECT_EQ(line.find_first_not_of('x'), std::string_view::npos);
      if (e.nextLine) {
        got = reader.Next(&line);
        ASSERT_TRUE(got && *got);
        EXPECT_EQ(line, "next");
      }
      got = reader.Next(&line);
      ASSERT_TRUE(got);
      EXPECT_FALSE(*got);
      EXPECT_EQ(reader.HexDigest(), Sha256Hex(content));
    }
  }
  // A CR is dropped only as part of the terminator: inside the line it counts.
  UniqueFd fd = memoryFile(std::string(kMaxLineBytes, 'x') + "\ry\n");
  LineReader reader(fd.get(), "t.jsonl");
  std::string_view line;
  auto got = reader.Next(&line);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "transcript line is longer than 32 MiB");
}

}  // namespace
}  // namespace kest::autosync
