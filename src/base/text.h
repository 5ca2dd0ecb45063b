// UTF-8 text helpers. Strings are bytes that are usually, but not always, valid
// UTF-8: every function here accepts any bytes, and treats each byte that does not
// start a well-formed sequence as one character of its own (U+FFFD when decoded).
// Byte budgets cut only at character boundaries; character counts are code points;
// white space is the Unicode set, not just ASCII.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kest {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct DecodedRune {
  char32_t rune;
  std::size_t width;  // bytes consumed; 0 only at the end of the input
};

// Decodes the character starting at byte pos. An ill-formed sequence (a stray
// continuation byte, a truncated sequence, an overlong form, a surrogate or a value
// above U+10FFFF) yields {U+FFFD, 1}; pos at or past the end yields {U+FFFD, 0}.
DecodedRune DecodeRune(std::string_view s, std::size_t pos = 0);
// Decodes the character that ends at byte end (exclusive), with the same rules.
DecodedRune DecodeLastRune(std::string_view s, std::size_t end);
inline DecodedRune DecodeLastRune(std::string_view s) { return DecodeLastRune(s, s.size()); }

// True when r is a Unicode scalar value (not a surrogate, at most U+10FFFF).
bool ValidRune(char32_t r);
bool ValidUTF8(std::string_view s);
// Each ill-formed byte replaced by U+FFFD (one per byte).
std::string ToValidUTF8(std::string_view s);
// Appends the UTF-8 form of r; a value that is not a scalar value appends U+FFFD.
void AppendRune(std::string& out, char32_t r);
// Number of characters; each ill-formed byte counts as one.
std::size_t RuneCount(std::string_view s);

// The longest prefix of at most n bytes that does not end inside a character.
std::string_view CutToBytes(std::string_view s, std::size_t n);
// The longest suffix of at most n bytes that does not begin inside a character.
std::string_view CutTailToBytes(std::string_view s, std::size_t n);
// The text on one line (each line feed becomes a blank), cut to at most maxBytes
// bytes followed by "…" when it is longer. The cut never splits a UTF-8 character:
// it keeps the longest prefix of at most maxBytes bytes that ends on a character
// boundary. A maxBytes of 0 means no cut.
std::string trimTo(std::string_view text, std::size_t maxBytes);
// Head-and-tail cutting of a text that is whole in memory, in bytes: s when it fits
// in limit bytes; else its first keep bytes, marker and its last keep bytes, both
// cuts on character boundaries. (Output that arrives in pieces is kept by
// BoundedLog, in the same unit; shell's OutputBuffer keeps whole lines instead.)
std::string CutHeadTail(std::string_view s, std::size_t limit, std::size_t keep, std::string_view marker);
// The prefix holding the first n characters (all of s when it has fewer).
std::string_view CutToRunes(std::string_view s, std::size_t n);

// Unicode white space: \t \n \v \f \r, space, U+0085, U+00A0, U+1680, U+2000–U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000.
bool IsSpace(char32_t r);
// Unicode general categories L* and N*.
bool IsLetter(char32_t r);
bool IsNumber(char32_t r);
// IsLetter(r) || IsNumber(r), with one category look-up (the tokenizer's test).
bool IsLetterOrNumber(char32_t r);
// Printable in the sense of Go's quoting: categories L, M, N, P, S and the ASCII
// space (no other white space).
bool IsPrint(char32_t r);

// s without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);
// The pieces of s between runs of Unicode white space; none for blank input.
std::vector<std::string> Fields(std::string_view s);
// Fields(s) joined by single blanks.
std::string CollapseSpace(std::string_view s);

// & ' < > " as &amp; &#39; &lt; &gt; &#34;.
std::string HTMLEscape(std::string_view s);

// Unicode simple lower-case mapping, one code point at a time. Ill-formed bytes
// become U+FFFD (so the output is always valid UTF-8); all-ASCII input is only
// lower-cased.
std::string ToLower(std::string_view s);
// How many times needle stands in text, counted without overlaps.
std::size_t CountOf(std::string_view text, std::string_view needle);

// A–Z to a–z; every other byte is kept.
std::string ToLowerASCII(std::string_view s);
// Equal when lower-cased by ToLowerASCII.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// Pieces of s between occurrences of sep. Like Go's strings.Split: an empty s gives
// one empty piece; an empty sep splits after each character.
std::vector<std::string> Split(std::string_view s, std::string_view sep);

// The parts with sep between them; parts is any range of things convertible to
// std::string_view.
template <typename Range>
std::string Join(const Range& parts, std::string_view sep) {
  std::string out;
  bool first = true;
  for (const auto& p : parts) {
    if (!first) out.append(sep);
    first = false;
    out.append(std::string_view(p));
  }
  return out;
}

}  // namespace kest
