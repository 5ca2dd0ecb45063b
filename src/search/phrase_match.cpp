#include "search/phrase_match.h"

#include <utf8proc.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/text.h"

namespace kest::search {

namespace {

using Bytes = unsigned char __attribute__((vector_size(16)));

Bytes load(const char* p) {
  Bytes v;
  std::memcpy(&v, p, 16);
  return v;
}

// A-Z lower-cased, every other byte as it is.
Bytes lowerASCII(Bytes v) { return v + ((Bytes)((v - 'A') < 26) & 32); }

char lowerASCII(char c) {
  return static_cast<char>(c + (static_cast<unsigned char>(c - 'A') < 26 ? 32 : 0));
}

bool anySet(Bytes v) {
  std::uint64_t half[2];
  std::memcpy(half, &v, 16);
  return (half[0] | half[1]) != 0;
}

// Lower-cases s into out the way ToLower does (simple mapping, ill-formed bytes as
// U+FFFD), reusing out's storage. ASCII, most of any text, goes sixteen bytes at a
// time; only other characters are decoded.
void lowerInto(std::string& out, std::string_view s) {
  out.resize(s.size() * 3 + 4);  // an ill-formed byte becomes three
  char* o = out.data();
  const char* in = s.data();
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    for (; i + 16 <= n; i += 16, o += 16) {
      const Bytes v = load(in + i);
      if (anySet(v & 0x80)) break;
      const Bytes lower = lowerASCII(v);
      std::memcpy(o, &lower, 16);
    }
    if (i == n) break;
    const auto c = static_cast<unsigned char>(in[i]);
    if (c < 0x80) {
      *o++ = lowerASCII(static_cast<char>(c));
      ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(s, i);
    const auto lower = utf8proc_tolower(static_cast<utf8proc_int32_t>(d.rune));
    o += utf8proc_encode_char(lower, reinterpret_cast<utf8proc_uint8_t*>(o));
    i += d.width;
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
}

// Characters beyond ASCII whose lower-case form is ASCII: U+0130 (to "i") and
// U+212A, the Kelvin sign (to "k"). Every other character beyond ASCII, and every
// ill-formed byte (U+FFFD), lower-cases to bytes beyond ASCII.
bool hasCharLoweredToASCII(std::string_view text) {
  static constexpr std::string_view kDottedI = "\xC4\xB0", kKelvin = "\xE2\x84\xAA";
  return text.find(kDottedI) != std::string_view::npos || text.find(kKelvin) != std::string_view::npos;
}

bool hasNonASCII(std::string_view text) {
  std::size_t i = 0;
  for (; i + 16 <= text.size(); i += 16) {
    if (anySet(load(text.data() + i) & 0x80)) return true;
  }
  for (; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) return true;
  }
  return false;
}

// One bit per byte of v, set where the byte's top bit is.
std::uint32_t topBits(Bytes v) {
#if defined(__SSE2__)
  __m128i x;
  std::memcpy(&x, &v, 16);
  return static_cast<std::uint32_t>(_mm_movemask_epi8(x));
#else
  std::uint32_t bits = 0;
  for (int i = 0; i < 16; ++i) bits |= static_cast<std::uint32_t>(v[i] >> 7) << i;
  return bits;
#endif
}

// Whether text, its A-Z lower-cased, contains phrase (ASCII, lower-case, at least
// one byte); when it does not, nonASCII tells whether the text holds a byte beyond
// ASCII. Candidates are the positions where both the first and the last byte of
// the phrase match, found sixteen at a time: a byte x lower-cases to the letter c
// exactly when x | 0x20 == c, and to any other ASCII c exactly when x == c.
bool containsASCII(std::string_view text, std::string_view phrase, bool& nonASCII) {
  const std::size_t m = phrase.size();
  const char* t = text.data();
  Bytes high{};
  std::size_t scanned = 0;  // text[0, scanned) went through high
  if (text.size() >= m) {
    const std::size_t starts = text.size() - m + 1;
    const auto f = static_cast<unsigned char>(phrase[0]), l = static_cast<unsigned char>(phrase[m - 1]);
    auto caseBit = [](unsigned char c) -> unsigned char { return c >= 'a' && c <= 'z' ? 0x20 : 0; };
    const Bytes first = Bytes{} + f, last = Bytes{} + l;
    const Bytes firstCase = Bytes{} + caseBit(f), lastCase = Bytes{} + caseBit(l);
    auto matchesAt = [&](std::size_t at) {
      for (std::size_t k = 1; k + 1 < m; ++k) {
        if (lowerASCII(t[at + k]) != phrase[k]) return false;
      }
      return true;
    };
    std::size_t i = 0;
    for (; i + 16 <= starts; i += 16) {
      const Bytes a = load(t + i), b = load(t + i + m - 1);
      high |= a;
      const Bytes hits = (Bytes)((a | firstCase) == first) & (Bytes)((b | lastCase) == last);
      for (std::uint32_t bits = topBits(hits); bits != 0; bits &= bits - 1) {
        if (matchesAt(i + static_cast<std::size_t>(std::countr_zero(bits)))) return true;
      }
    }
    scanned = i;
    for (; i < starts; ++i) {
      if (lowerASCII(t[i]) == phrase[0] && lowerASCII(t[i + m - 1]) == phrase[m - 1] && matchesAt(i)) return true;
    }
  }
  nonASCII = topBits(high) != 0 || hasNonASCII(text.substr(scanned));
  return false;
}

}  // namespace

PhraseMatcher::PhraseMatcher(std::string phrase)
    : phrase_(std::move(phrase)),
      ascii_(std::all_of(phrase_.begin(), phrase_.end(),
                         [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {}

bool PhraseMatcher::in(std::string_view text) {
  if (phrase_.empty()) return false;
  if (!ascii_) return inLowered(buffer_, text, phrase_);
  // An ASCII phrase in the lower-cased text is a run of ASCII bytes there, and
  // those come from ASCII bytes of the text, lower-cased in place, unless the text
  // holds one of the two characters that lower-case to ASCII.
  bool nonASCII = false;
  if (containsASCII(text, phrase_, nonASCII)) return true;
  if (!nonASCII || !hasCharLoweredToASCII(text)) return false;
  return inLowered(buffer_, text, phrase_);
}

bool PhraseMatcher::inLowered(std::string& buffer, std::string_view text, std::string_view phrase) {
  if (phrase.empty()) return false;
  lowerInto(buffer, text);
  if (buffer.size() < phrase.size()) return false;
  return memmem(buffer.data(), buffer.size(), phrase.data(), phrase.size()) != nullptr;
}

}  // namespace kest::search
