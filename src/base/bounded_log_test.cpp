/*
 * Feeds lists of chunks to a log with five-byte limits and compares the joined text.
 */
#include "base/bounded_log.h"

#include <gtest/gtest.h>

#include <string>

namespace kest {
namespace {

TEST(BoundedLogTest, KeepsHeadAndTail) {
  struct Case {
    std::vector<std::string> chunks;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"abc", "def"}, "abcdef"},
      {{"0123456789"}, "0123456789"},  // exactly head + tail
      {{"0123", "456789AB"}, "01234\n… 2 bytes left out …\n789AB"},
      {{"0123456789", "ABCDEFGHIJKLMNOPQRSTUVWXYZ"}, "01234\n… 26 bytes left out …\nVWXYZ"},
      // A two-byte character is never split at either cut.
      {{"abcdé", "xyzzz", "é1234"}, "abcd\n… 9 bytes left out …\n1234"},
      {{"abcdé", "xyzzz", "12é"}, "abcd\n… 6 bytes left out …\nz12é"},
  };
  for (const auto& c : cases) {
    // Append trims the tail only above 10 bytes, so in the third case Text alone leaves out the 2
    // bytes, while in the fourth Append has already dropped the 26.
    BoundedLog log(5, 5);
    for (const auto& chunk : c.chunks) log.Append(chunk);
    EXPECT_EQ(log.Text(), c.want);
  }
}

}  // namespace
}  // namespace kest
