#include "engine/mask.h"

#include <gtest/gtest.h>

namespace kest::engine {
namespace {

TEST(MaskKey, ReplacesEveryOccurrenceOfLongKeysOnly) {
  struct Case {
    std::string text, key, want;
  } cases[] = {
      {"invalid key sk-ant-0123456789abcdef here", "sk-ant-0123456789abcdef", "invalid key sk-a\u2026cdef here"},
      {"k=abcdefghi,k=abcdefghi", "abcdefghi", "k=abcd\u2026fghi,k=abcd\u2026fghi"},
      {"ollama is not a secret", "ollama", "ollama is not a secret"},
      {"12345678", "12345678", "12345678"},  // 8 bytes: left alone
      {"no key here", "sk-0123456789", "no key here"},
      {"anything", "", "anything"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskKey(c.text, c.key), c.want) << c.text;
}

}  // namespace
}  // namespace kest::engine
