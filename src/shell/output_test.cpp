#include "shell/output.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"

namespace kest::shell {
namespace {

std::vector<std::string> split(const std::vector<std::string>& chunks, std::size_t max, bool finish = true) {
  LineSplitter s(max);
  std::vector<std::string> out;
  auto emit = [&](std::string_view l) { out.emplace_back(l); };
  for (const auto& c : chunks) s.Feed(c, emit);
  if (finish) s.Finish(emit);
  return out;
}

TEST(LineSplitterTest, LinesAcrossChunks) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split({"a\nb", "c\r\n", "\n", "last"}, 100), (V{"a", "bc", "", "last"}));
  EXPECT_EQ(split({"a\r", "\nb\r"}, 100), (V{"a", "b"}));
  EXPECT_EQ(split({""}, 100), V{});
  EXPECT_EQ(split({"x\n"}, 100), V{"x"});
}

TEST(LineSplitterTest, LongLinesGoOnInPiecesCutAtCharacters) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split({"abcdefghij\n"}, 4), (V{"abcd", "efgh", "ij"}));
  // Without a line end yet, one byte is held back beyond a piece.
  EXPECT_EQ(split({"abcde"}, 4, false), V{});
  EXPECT_EQ(split({"abcdef"}, 4, false), V{"abcd"});
  EXPECT_EQ(split({"abcd", "\r\n"}, 4), V{"abcd"});
  // "é" is two bytes: a piece never ends inside it.
  auto pieces = split({"aééé", "ééé\n"}, 4);
  std::string joined;
  for (const auto& p : pieces) {
    EXPECT_LE(p.size(), 4u);
    EXPECT_TRUE(ValidUTF8(p)) << p;
    joined += p;
  }
  EXPECT_EQ(joined, "aéééééé");
}

TEST(OutputBufferTest, EverythingWhileSmall) {
  OutputBuffer b;
  EXPECT_EQ(b.Text(), "");
  b.Append("");
  EXPECT_EQ(b.Text(), "");
  b.Append("x");
  b.Append("");
  EXPECT_EQ(b.Text(), "\nx\n");
}

TEST(OutputBufferTest, KeepsHeadAndTailWithOneMarker) {
  OutputBuffer b(10, 8);
  for (int i = 0; i < 100; ++i) b.Append(std::to_string(i % 10) + "ab");
  // Head: "0ab\n1ab\n2ab" is 11 bytes, so only two lines fit in 10.
  EXPECT_EQ(b.Text(), "0ab\n1ab\n" + OutputBuffer::Marker(96) + "\n8ab\n9ab");
}

TEST(OutputBufferTest, TailOnlyAfterHeadFills) {
  OutputBuffer b(3, 100);
  b.Append("abcd");  // too big for the head: goes to the tail
  b.Append("e");
  EXPECT_EQ(b.Text(), "abcd\ne");
}

}  // namespace
}  // namespace kest::shell
