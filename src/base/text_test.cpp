/*
 * Checks the text helpers with tables of byte strings and expected results, and with random byte
 * strings whose character boundaries are worked out separately. The random tests take DecodeRune
 * as their reference: they decode forward to list the boundaries, then compare the cut functions
 * and DecodeLastRune with that list. A fault in DecodeRune can therefore show up in those tests
 * too, so look at its own table first. The generators have fixed seeds and the tests share no
 * state, so a failure comes back with the same input in each run.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace kest {
namespace {

using namespace std::string_literals;

// The width is checked beside the rune because U+FFFD alone is ambiguous: width 3 is a real U+FFFD
// in the text, 1 is an ill-formed byte and 0 is the end of the input.
TEST(TextTest, DecodeRune) {
  struct Case {
    std::string in;
    char32_t rune;
    std::size_t width;
  };
  const Case cases[] = {
      {"a", 'a', 1},
      {"\xC3\xA9", 0xE9, 2},
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xED\x9F\xBF", 0xD7FF, 3},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\xEF\xBF\xBD", kRuneError, 3},  // a real U+FFFD is three bytes wide
      {"", kRuneError, 0},
      {"\x80", kRuneError, 1},              // stray continuation byte
      {"\xC0\x80", kRuneError, 1},          // overlong NUL
      {"\xC1\xBF", kRuneError, 1},          // overlong
      {"\xE0\x80\x80", kRuneError, 1},      // overlong
      {"\xF0\x80\x80\x80", kRuneError, 1},  // overlong
      {"\xED\xA0\x80", kRuneError, 1},      // surrogate U+D800
      {"\xF4\x90\x80\x80", kRuneError, 1},  // above U+10FFFF
      {"\xF5\x80\x80\x80", kRuneError, 1},
      {"\xFF", kRuneError, 1},
      {"\xE2\x82", kRuneError, 1},          // truncated
      {"\xE2\x82z", kRuneError, 1},         // bad continuation
      {"\xF0\x9F\x98", kRuneError, 1},      // truncated
  };
  for (const auto& c : cases) {
    DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << testing::PrintToString(c.in);
    EXPECT_EQ(d.width, c.width) << testing::PrintToString(c.in);
  }
  // Position inside a string.
  EXPECT_EQ(DecodeRune("a\xE2\x82\xAC", 1).rune, 0x20ACu);
  // A position past the end has to give width 0 like the end itself, so a loop that oversteps
  // still stops.
  EXPECT_EQ(DecodeRune("ab", 5).width, 0u);
}

TEST(TextTest, DecodeLastRune) {
  EXPECT_EQ(DecodeLastRune("a\xE2\x82\xAC").rune, 0x20ACu);
  EXPECT_EQ(DecodeLastRune("a\xE2\x82\xAC").width, 3u);
  // E2 82 lacks its third byte, so the backward decoder may not join the two bytes: it has to give
  // the same one-byte characters as decoding forward.
  EXPECT_EQ(DecodeLastRune("\xE2\x82").width, 1u);           // truncated: last byte alone
  EXPECT_EQ(DecodeLastRune("\xE2\x82\xAC\xAC").width, 1u);   // stray continuation after a char
  EXPECT_EQ(DecodeLastRune("\x80\x80\x80\x80\x80").width, 1u);
  EXPECT_EQ(DecodeLastRune("").width, 0u);
}

TEST(TextTest, ValidityAndCounting) {
  // The literal is split before the b because b is a hex digit and would be read as part of the
  // \x82 escape. The string has five characters: a, E2, 82, b and FF, three of them ill-formed.
  const std::string bad = "a\xE2\x82" "b\xFF";
  EXPECT_FALSE(ValidUTF8(bad));
  EXPECT_TRUE(ValidUTF8("h\xC3\xA9llo \xF0\x9F\x98\x80"));
  EXPECT_TRUE(ValidUTF8(""));
  EXPECT_FALSE(ValidUTF8("\xED\xA0\x80"));
  EXPECT_EQ(ToValidUTF8(bad), "a\xEF\xBF\xBD\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  EXPECT_EQ(RuneCount(bad), 5u);
  EXPECT_EQ(RuneCount("\xC3\xA9\xF0\x9F\x98\x80"), 2u);

  std::string out;
  AppendRune(out, 'x');
  AppendRune(out, 0x10FFFF);
  // Values that are not scalar values are replaced by the three bytes of U+FFFD, so the output
  // stays valid UTF-8.
  AppendRune(out, 0xD800);    // surrogate
  AppendRune(out, 0x110000);  // out of range
  EXPECT_EQ(out, "x\xF4\x8F\xBF\xBF\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(TextTest, CutToBytesNeverSplitsACharacter) {
  struct Case {
    std::string in;
    std::size_t n;
    std::string want;
  };
  // The sign takes bytes 1 to 3, so the boundaries are 0, 1, 4 and 5; budgets 2 and 3 fall inside
  // it and drop back to 1.
  const std::string s = "a\xE2\x82\xAC" "b";  // a € b
  const Case cases[] = {
      {s, 0, ""},
      {s, 1, "a"},
      {s, 2, "a"},
      {s, 3, "a"},
      {s, 4, "a\xE2\x82\xAC"},
      {s, 5, s},
      {s, 99, s},
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 7, "\xF0\x9F\x98\x80"},
      // Ill-formed bytes are characters of their own and may be cut between.
      {"\x82\x82\x82\x82\x82", 3, "\x82\x82\x82"},
      {"\xE2\x82", 1, "\xE2"},
      {"\xF0\x9F\x98\x80\x80\x80", 5, "\xF0\x9F\x98\x80\x80"},
      {"x\x80\x80\x80\x80\x80", 5, "x\x80\x80\x80\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CutToBytes(c.in, c.n), c.want) << testing::PrintToString(c.in) << " n=" << c.n;
  }
}

// The backward boundary search agrees with decoding forward from the start, on
// random mixes of ASCII, lead, continuation and invalid bytes.
TEST(TextTest, CutToBytesAgreesWithForwardDecoding) {
  // The continuation bytes sit at the edges of the ranges that UTF-8 allows after certain lead
  // bytes: 9F is valid after ED but overlong after E0, and 8F is valid after F4 but overlong after
  // F0. Random mixes thus hit the special cases often.
  const unsigned char alphabet[] = {'a', 0x80, 0x8F, 0x9F, 0xBF, 0xC2, 0xDF, 0xE0, 0xE2, 0xED, 0xF0, 0xF4, 0xF5, 0xFF};
  std::mt19937 rng(42);
  for (int iter = 0; iter < 3000; ++iter) {
    // Lengths run from 0 to 11, so the empty string is covered as well.
    std::string s(rng() % 12, '\0');
    for (char& c : s) c = static_cast<char>(alphabet[rng() % sizeof alphabet]);
    std::vector<std::size_t> boundaries{0};
    // Each step stores the end of one character. The loop ends because the width is at least 1
    // before the end of the string.
    for (std::size_t i = 0; i < s.size();) boundaries.push_back(i += DecodeRune(s, i).width);
    // Budgets go one past the size to cover a budget larger than the text.
    for (std::size_t n = 0; n <= s.size() + 1; ++n) {
      std::size_t want = 0;
      // The boundaries ascend, so the last one not above n is the largest that fits.
      for (std::size_t b : boundaries) {
        if (b <= n) want = b;
      }
      ASSERT_EQ(CutToBytes(s, n).size(), want) << testing::PrintToString(s) << " n=" << n;
    }
    // Walking backwards visits the same characters as walking forwards.
    std::size_t end = s.size();
    // From the last boundary down to the first, each backward step must give the width and rune
    // that forward decoding found between the same two boundaries.
    for (std::size_t k = boundaries.size() - 1; k > 0; --k) {
      DecodedRune back = DecodeLastRune(s, end);
      ASSERT_EQ(back.width, boundaries[k] - boundaries[k - 1]) << testing::PrintToString(s);
      ASSERT_EQ(back.rune, DecodeRune(s, boundaries[k - 1]).rune) << testing::PrintToString(s);
      end -= back.width;
    }
  }
}

// A tail cut starts at the first character boundary at or after the cut point,
// by the same boundaries that decoding forward finds.
TEST(TextTest, CutHeadTailLandsOnCharacterBoundaries) {
  // With the leading x the text has 30001 bytes and the two-byte characters start at odd offsets.
  // The head budget of 12288 ends inside one, so the head is x and 6143 characters, 12287 bytes.
  // The tail starts at 30001 - 12288 = 17713, which is odd and so a boundary, and keeps all 6144
  // characters.
  std::string e2;
  for (int i = 0; i < 15000; ++i) e2 += "\xc3\xa9";  // 2-byte characters after one ASCII byte
  std::string head, tail;
  for (int i = 0; i < 6143; ++i) head += "\xc3\xa9";
  for (int i = 0; i < 6144; ++i) tail += "\xc3\xa9";
  EXPECT_EQ(CutHeadTail("x" + e2, 24576, 12288, "|"), "x" + head + "|" + tail);
  EXPECT_EQ(CutHeadTail("short", 24576, 12288, "|"), "short");
  // At the limit the text is whole; one byte over, it is cut.
  EXPECT_EQ(CutHeadTail("abcdef", 6, 2, "|"), "abcdef");
  EXPECT_EQ(CutHeadTail("abcdefg", 6, 2, "|"), "ab|fg");
}

TEST(TextTest, CutTailToBytesStartsOnABoundary) {
  const unsigned char alphabet[] = {'a', 0x80, 0x8F, 0x9F, 0xBF, 0xC2, 0xDF, 0xE0, 0xE2, 0xED, 0xF0, 0xF4, 0xF5, 0xFF};
  std::mt19937 rng(7);
  for (int iter = 0; iter < 3000; ++iter) {
    std::string s(rng() % 12, '\0');
    for (char& c : s) c = static_cast<char>(alphabet[rng() % sizeof alphabet]);
    std::vector<std::size_t> boundaries{0};
    for (std::size_t i = 0; i < s.size();) boundaries.push_back(i += DecodeRune(s, i).width);
    for (std::size_t n = 0; n <= s.size() + 1; ++n) {
      // The offset where a suffix of exactly n bytes would start; the test on n keeps the unsigned
      // subtraction from wrapping.
      std::size_t from = n >= s.size() ? 0 : s.size() - n;
      // The expected start is the first boundary at or after from. The end of the string is the
      // fallback, which stands for an empty suffix.
      std::size_t want = s.size();
      for (std::size_t b : boundaries) {
        if (b >= from && b < want) want = b;
      }
      ASSERT_EQ(CutTailToBytes(s, n), s.substr(want)) << testing::PrintToString(s) << " n=" << n;
    }
  }
  // Three bytes from the end is offset 2, inside the three-byte character, so the start moves
  // forward to offset 4; with four bytes it is offset 1, a boundary.
  EXPECT_EQ(CutTailToBytes("a\xE2\x82\xAC" "b", 3), "b");
  EXPECT_EQ(CutTailToBytes("a\xE2\x82\xAC" "b", 4), "\xE2\x82\xAC" "b");
}

TEST(TextTest, TrimToIsOneLineCutAtACharacterBoundary) {
  struct Case {
    std::string_view text;
    std::size_t max;
    std::string_view want;
  };
  // The budget covers only the kept text: the mark comes on top of it, and stands alone when not
  // even the first character fits.
  const Case cases[] = {
      {"ab\ncd", 3, "ab …"},
      {"ab\ncd", 0, "ab cd"},
      {"ab\ncd", 5, "ab cd"},   // not longer than the budget: no mark
      {"ab\ncd", 99, "ab cd"},
      {"a\n\nb", 0, "a  b"},
      {"", 3, ""},
      {"héllo", 2, "h…"},       // é is two bytes: never half of it
      {"héllo", 3, "hé…"},
      {"日本語", 4, "日…"},      // three-byte characters
      {"日本語", 2, "…"},
      {"x😀y", 4, "x…"},        // four-byte character
      {"x😀y", 5, "x😀…"},
      {"a\xff\xfe" "b", 2, "a\xff…"},  // bad bytes count as characters of their own
  };
  for (const Case& c : cases) EXPECT_EQ(trimTo(c.text, c.max), c.want) << c.text << " / " << c.max;
}

TEST(TextTest, CutToRunes) {
  const std::string s = "a\xE2\x82\xAC\xF0\x9F\x98\x80" "b";
  EXPECT_EQ(CutToRunes(s, 0), "");
  EXPECT_EQ(CutToRunes(s, 2), "a\xE2\x82\xAC");
  EXPECT_EQ(CutToRunes(s, 3), "a\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(CutToRunes(s, 10), s);
  EXPECT_EQ(CutToRunes("\xFF\xFE" "a", 2), "\xFF\xFE");
}

TEST(TextTest, WhiteSpaceIsTheUnicodeSet) {
  // Covers the ends and the middle of the U+2000 to U+200A run and the single code points outside
  // it.
  for (char32_t r : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680', U'\u2000',
                     U'\u2005', U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
    EXPECT_TRUE(IsSpace(r)) << std::hex << static_cast<unsigned>(r);
  }
  // Zero-width space, Mongolian vowel separator, BOM, information separators.
  for (char32_t r : {U'a', U'\0', U'\u200B', U'\u180E', U'\uFEFF', U'\x1C', U'\x1F', kRuneError}) {
    EXPECT_FALSE(IsSpace(r)) << std::hex << static_cast<unsigned>(r);
  }
}

TEST(TextTest, TrimFieldsCollapse) {
  EXPECT_EQ(TrimSpace("\u3000 a b\u00A0\n"), "a b");
  // A lone byte 85 is not the character U+0085, which takes two bytes in UTF-8, so trimming stops
  // at it.
  EXPECT_EQ(TrimSpace(" \xFF" "a\x85 "), "\xFF" "a\x85");  // ill-formed bytes are not space
  EXPECT_EQ(TrimSpace(" \t\u2028 "), "");
  EXPECT_EQ(TrimSpace(""), "");

  EXPECT_EQ(Fields(" a\u2003b\t\tc\u0085"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(Fields("a\u200Bb"), (std::vector<std::string>{"a\u200Bb"}));
  EXPECT_EQ(Fields("\xFF \xFE"), (std::vector<std::string>{"\xFF", "\xFE"}));
  EXPECT_TRUE(Fields(" \n\u3000").empty());

  EXPECT_EQ(CollapseSpace("  hello \n\t world\u00A0 "), "hello world");
  EXPECT_EQ(CollapseSpace(""), "");
}

TEST(TextTest, HTMLEscape) {
  EXPECT_EQ(HTMLEscape("<a href=\"x\">'&'</a> \xC3\xA9"),
            "&lt;a href=&#34;x&#34;&gt;&#39;&amp;&#39;&lt;/a&gt; \xC3\xA9");
}

TEST(TextTest, Case) {
  EXPECT_EQ(ToLower("HeLLo 123"), "hello 123");
  // The last sigma becomes the ordinary small one, not the word-final form, because each code
  // point is mapped without looking at its neighbours.
  EXPECT_EQ(ToLower("\xC3\x84\xC3\x96 \xCE\xA3\xCE\x91\xCE\xA3"), "\xC3\xA4\xC3\xB6 \xCF\x83\xCE\xB1\xCF\x83");  // ÄÖ ΣΑΣ
  // The result can differ in length from the input: here three bytes become one, and below an
  // ill-formed byte becomes three.
  EXPECT_EQ(ToLower("\xE2\x84\xAA"), "k");   // KELVIN SIGN
  EXPECT_EQ(ToLower("\xC4\xB0"), "i");       // İ, simple mapping
  EXPECT_EQ(ToLower("A\xFF" "B"), "a\xEF\xBF\xBD" "b");

  EXPECT_EQ(ToLowerASCII("\xC3\x84" "B\xFF"), "\xC3\x84" "b\xFF");
  EXPECT_TRUE(EqualFoldASCII("HeLLo", "hello"));
  EXPECT_FALSE(EqualFoldASCII("hello", "hell"));
  EXPECT_FALSE(EqualFoldASCII("\xC3\x84", "\xC3\xA4"));
}

TEST(TextTest, Categories) {
  for (char32_t r : {U'a', U'Z', U'\u00E9', U'\u0436', U'\u4E2D', U'\u02B0' /* Lm */}) {
    EXPECT_TRUE(IsLetter(r)) << std::hex << static_cast<unsigned>(r);
    EXPECT_FALSE(IsNumber(r)) << std::hex << static_cast<unsigned>(r);
    EXPECT_TRUE(IsLetterOrNumber(r)) << std::hex << static_cast<unsigned>(r);
  }
  for (char32_t r : {U'0', U'9', U'\u0663' /* Arabic-Indic 3 */, U'\u00BD' /* ½ */, U'\u216B' /* Roman 12 */}) {
    EXPECT_TRUE(IsNumber(r)) << std::hex << static_cast<unsigned>(r);
    EXPECT_FALSE(IsLetter(r)) << std::hex << static_cast<unsigned>(r);
    EXPECT_TRUE(IsLetterOrNumber(r)) << std::hex << static_cast<unsigned>(r);
  }
  // A combining accent is a mark, not a letter, and a value above the Unicode range has to be
  // answered with false as well.
  for (char32_t r : {U'_', U' ', U'-', U'\U0001F600', U'\u0301', kRuneError, char32_t{0x110000}}) {
    EXPECT_FALSE(IsLetter(r)) << std::hex << static_cast<unsigned>(r);
    EXPECT_FALSE(IsNumber(r)) << std::hex << static_cast<unsigned>(r);
    EXPECT_FALSE(IsLetterOrNumber(r)) << std::hex << static_cast<unsigned>(r);
  }
}

TEST(TextTest, SplitJoin) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Split("a,b,,c", ","), (V{"a", "b", "", "c"}));
  EXPECT_EQ(Split("", ","), (V{""}));
  EXPECT_EQ(Split("a--b--", "--"), (V{"a", "b", ""}));
  EXPECT_EQ(Split("a\xE2\x82\xAC\xFF", ""), (V{"a", "\xE2\x82\xAC", "\xFF"}));
  // With an empty separator there is no character to split after, so the result has no pieces,
  // unlike the one empty piece for a comma separator.
  EXPECT_TRUE(Split("", "").empty());

  EXPECT_EQ(Join(V{"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(Join(std::vector<std::string_view>{}, ","), "");
}

}  // namespace
}  // namespace kest
