#include "search/phrase_match.h"

#include <gtest/gtest.h>
#include <utf8proc.h>

#include <random>
#include <string>
#include <vector>

#include "base/text.h"

namespace kest::search {
namespace {

bool slow(std::string_view text, std::string_view phrase) {
  std::string buffer;
  return PhraseMatcher::inLowered(buffer, text, phrase);
}

TEST(PhraseMatcher, Cases) {
  const std::string pad(40, 'x');  // past one sixteen-byte step
  struct Case {
    std::string text, phrase;
    bool want;
  };
  const std::vector<Case> cases = {
      {"Deploy The Build", "the build", true},
      {"deploy the buil", "the build", false},
      {"the build", "the build", true},
      {"THE BUILD", "the build", true},
      {"a", "a", true},
      {"", "a", false},
      {"abc", "", false},
      {pad + "Archive Error" + pad, "archive error", true},
      {pad + "archive-error" + pad, "archive error", false},
      {pad + "archive erro", "archive error", false},
      {pad.substr(0, 15) + "ARCHIVE ERROR", "archive error", true},  // the last start position
      {"archive  error " + pad, "archive error", false},
      {"caf\xC3\xA9 CAF\xC3\x89", "caf\xC3\xA9 caf\xC3\xA9", true},  // a phrase beyond ASCII
      {"r\xC3\xA9sum\xC3\xA9 deploy plan", "deploy plan", true},
      // Characters that lower-case to ASCII: U+0130 to "i", the Kelvin sign to "k".
      {pad + "the \xC4\xB0NDEX" + pad, "the index", true},
      {"\xE2\x84\xAA" "ey rotation", "key rotation", true},
      {"\xC4\xB0" "ndex", "ndex", true},
      // An ill-formed byte lower-cases to U+FFFD, which matches nothing ASCII.
      {"ab\xFF" "cd", "abcd", false},
      {"ab\xFF" "cd " + pad, "cd", true},
  };
  for (const Case& c : cases) {
    PhraseMatcher m(c.phrase);
    EXPECT_EQ(m.in(c.text), c.want) << c.text << " / " << c.phrase;
    EXPECT_EQ(slow(c.text, c.phrase), c.want) << c.text << " / " << c.phrase;
  }
}

// Generated texts of mixed case, punctuation and a few characters beyond ASCII
// (some that lower-case to ASCII); the fast answer must be the slow one.
TEST(PhraseMatcher, AgreesWithLowerCasingTheText) {
  const std::vector<std::string> pieces = {"a", "b", "A", "B", " ", "-", "ab", "Ab ", "\xC3\xA9", "\xC3\x89",
                                           "\xC4\xB0", "\xE2\x84\xAA", "k", "i", "\xFF", "\xE2\x80\x99"};
  std::mt19937 rng(7);
  auto make = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += pieces[rng() % pieces.size()];
    return s;
  };
  for (int round = 0; round < 4000; ++round) {
    const std::string text = make(static_cast<int>(rng() % 60));
    std::string phrase = ToLower(make(1 + static_cast<int>(rng() % 4)));
    if (rng() % 3 == 0 && text.size() > 4) phrase = ToLower(text.substr(rng() % (text.size() - 3), 3));
    PhraseMatcher m(phrase);
    ASSERT_EQ(m.in(text), slow(text, phrase)) << "text [" << text << "] phrase [" << phrase << "]";
  }
}

// The fast path knows every character beyond ASCII whose lower-case form is ASCII.
TEST(PhraseMatcher, OnlyTwoCharactersLowerCaseIntoASCII) {
  std::vector<utf8proc_int32_t> found;
  for (utf8proc_int32_t c = 0x80; c <= 0x10FFFF; ++c) {
    if (utf8proc_tolower(c) < 0x80) found.push_back(c);
  }
  EXPECT_EQ(found, (std::vector<utf8proc_int32_t>{0x130, 0x212A}));
}

}  // namespace
}  // namespace kest::search
