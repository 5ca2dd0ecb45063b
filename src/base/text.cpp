/*
 * Walks UTF-8 text character by character and builds validation, cutting, classification, trimming
 * and splitting on that walk. DecodeRune is the base: it turns the bytes at a position into a code
 * point and a width, and callers advance by that width, so an ill-formed byte costs one step and
 * cannot stall a loop. AppendRune is the way back from code points to bytes. Character classes are
 * settled by plain comparisons for ASCII and mostly by utf8proc's categories above it. The
 * functions share no state and may be called in any order.
 */
#include "base/text.h"

#include <utf8proc.h>

namespace kest {

namespace {

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

utf8proc_category_t categoryOf(char32_t r) {
  // Too large to be a code point, so it counts as unassigned; the check also keeps the cast below
  // from turning a huge value negative.
  if (r > kMaxRune) return UTF8PROC_CATEGORY_CN;
  return static_cast<utf8proc_category_t>(utf8proc_category(static_cast<utf8proc_int32_t>(r)));
}

}  // namespace

// Width tells the outcomes apart: 0 at or past the end, 1 with kRuneError for an ill-formed byte,
// otherwise the length of the sequence. A real U+FFFD in the text has width 3, so callers test
// rune and width together.
DecodedRune DecodeRune(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return {kRuneError, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  const std::size_t avail = s.size() - pos;
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1};

  // The first byte fixes the length and the range allowed for the second byte;
  // the narrowed ranges exclude overlong forms, surrogates and values past U+10FFFF.
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kRuneError, 1};
  }
  // A sequence cut short gives up its first byte only; the bytes after it are decoded afresh. E2
  // 82 followed by "!" therefore yields two errors and then the "!".
  if (avail < n) return {kRuneError, 1};
  if (p[1] < lo || p[1] > hi) return {kRuneError, 1};
  for (std::size_t i = 2; i < n; ++i) {
    if (!isContinuation(p[i])) return {kRuneError, 1};
  }
  char32_t r;
  switch (n) {
    case 2:
      r = (char32_t(b0 & 0x1F) << 6) | (p[1] & 0x3F);
      break;
    case 3:
      // For example E2 82 AC: 2 << 12, 2 << 6 and 2C combine to 20AC, the euro sign.
      r = (char32_t(b0 & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
      break;
    default:
      r = (char32_t(b0 & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
          (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
      break;
  }
  return {r, n};
}

DecodedRune DecodeLastRune(std::string_view s, std::size_t end) {
  if (end > s.size()) end = s.size();
  if (end == 0) return {kRuneError, 0};
  std::size_t start = end - 1;
  const auto b = static_cast<unsigned char>(s[start]);
  if (b < 0x80) return {b, 1};
  // Look back at most three bytes for a start byte, so long runs of stray
  // continuation bytes do not make a backward walk quadratic.
  const std::size_t lim = end >= 4 ? end - 4 : 0;
  while (start > lim && isContinuation(static_cast<unsigned char>(s[start]))) --start;
  // The text is cut at end first, so bytes beyond it cannot complete a character that is
  // unfinished at end.
  DecodedRune d = DecodeRune(s.substr(0, end), start);
  // The sequence found must finish exactly at end, otherwise the last byte is stray. With C3 A9 80
  // the walk reaches C3, which is two bytes wide and stops at 2 instead of 3, so 80 is reported
  // alone.
  if (start + d.width != end) return {kRuneError, 1};
  return d;
}

bool ValidRune(char32_t r) { return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF); }

bool ValidUTF8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s, i);
    // Both conditions are needed: the rune alone would also reject a properly encoded U+FFFD.
    if (d.rune == kRuneError && d.width == 1) return false;
    i += d.width;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  // Only a first guess: each ill-formed byte grows into a three-byte U+FFFD.
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    DecodedRune d = DecodeRune(s, i);
    if (d.rune == kRuneError && d.width == 1) {
      AppendRune(out, kRuneError);
    } else {
      out.append(s.substr(i, d.width));
    }
    i += d.width;
  }
  return out;
}

void AppendRune(std::string& out, char32_t r) {
  // Surrogates and values past the maximum have no UTF-8 form; replacing them keeps whatever is
  // appended well-formed.
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    // For example U+00E9: E9 >> 6 is 3, giving C3, and the low six bits, 29, give A9.
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// Ill-formed bytes count as one character each, matching the steps DecodeRune takes.
std::size_t RuneCount(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++count) {
    i += static_cast<unsigned char>(s[i]) < 0x80 ? 1 : DecodeRune(s, i).width;
  }
  return count;
}

// Gives the longest prefix of at most n bytes that splits no character. It is a view into s, so it
// lives no longer than the text behind s.
std::string_view CutToBytes(std::string_view s, std::size_t n) {
  if (n >= s.size()) return s;
  // A character that crosses byte n starts at most three bytes before it; well-formed
  // sequences never contain a start byte, so the nearest start byte decides.
  if (!isContinuation(static_cast<unsigned char>(s[n]))) return s.substr(0, n);
  const std::size_t lim = n >= 3 ? n - 3 : 0;
  for (std::size_t i = n; i-- > lim;) {
    if (!isContinuation(static_cast<unsigned char>(s[i]))) {
      // With "a€" (four bytes) and n = 3, the euro sign starts at 1 and ends at 4, past the cut,
      // so only "a" is kept.
      if (i + DecodeRune(s, i).width > n) return s.substr(0, i);
      break;
    }
  }
  // Byte n is a stray continuation byte, a character of its own.
  return s.substr(0, n);
}

std::string_view CutTailToBytes(std::string_view s, std::size_t n) {
  if (n >= s.size()) return s;
  std::size_t start = s.size() - n;
  if (!isContinuation(static_cast<unsigned char>(s[start]))) return s.substr(start);
  // Skip the rest of a character that began before the cut; a stray
  // continuation byte is a character of its own and stays.
  const std::size_t lim = start >= 3 ? start - 3 : 0;
  for (std::size_t i = start; i-- > lim;) {
    if (!isContinuation(static_cast<unsigned char>(s[i]))) {
      std::size_t end = i + DecodeRune(s, i).width;
      // The tail starts after the split character, so it may be shorter than n. With "€a" and n =
      // 2 the cut falls at 2, inside a character that ends at 3, and "a" is left.
      if (end > start) return s.substr(end);
      break;
    }
  }
  return s.substr(start);
}

std::string trimTo(std::string_view text, std::size_t maxBytes) {
  std::string oneLine(text);
  for (char& c : oneLine) {
    if (c == '\n') c = ' ';
  }
  // A maxBytes of 0 means no limit. The limit covers the text alone: the ellipsis comes on top, so
  // a cut result can be three bytes longer than maxBytes.
  if (maxBytes > 0 && maxBytes < oneLine.size()) {
    std::string cut(CutToBytes(oneLine, maxBytes));
    cut += "…";
    return cut;
  }
  return oneLine;
}

// limit only decides whether to cut; keep sets how much of each end survives. With limit 10 and
// keep 4, a 12-byte ASCII text becomes 4 bytes, the marker and 4 bytes. Once twice keep exceeds
// the length, the two ends overlap.
std::string CutHeadTail(std::string_view s, std::size_t limit, std::size_t keep, std::string_view marker) {
  if (s.size() <= limit) return std::string(s);
  std::string out(CutToBytes(s, keep));
  out.append(marker);
  out.append(CutTailToBytes(s, keep));
  return out;
}

// Text with fewer than n characters comes back whole.
std::string_view CutToRunes(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; count < n && i < s.size(); ++count) {
    i += DecodeRune(s, i).width;
  }
  return s.substr(0, i);
}

bool IsSpace(char32_t r) {
  // The range from \t to \r also takes in \n, \v and \f.
  if (r < 0x80) return r == ' ' || (r >= '\t' && r <= '\r');
  switch (r) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

namespace {

bool isLetterCategory(utf8proc_category_t c) {
  return c == UTF8PROC_CATEGORY_LU || c == UTF8PROC_CATEGORY_LL || c == UTF8PROC_CATEGORY_LT ||
         c == UTF8PROC_CATEGORY_LM || c == UTF8PROC_CATEGORY_LO;
}

bool isNumberCategory(utf8proc_category_t c) {
  return c == UTF8PROC_CATEGORY_ND || c == UTF8PROC_CATEGORY_NL || c == UTF8PROC_CATEGORY_NO;
}

}  // namespace

bool IsLetter(char32_t r) {
  // Setting bit 0x20 maps upper case onto lower case, so one range test serves both; the
  // neighbours "@" and "[" land just outside it.
  if (r < 0x80) return (r | 0x20) >= 'a' && (r | 0x20) <= 'z';
  return isLetterCategory(categoryOf(r));
}

bool IsNumber(char32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  return isNumberCategory(categoryOf(r));
}

bool IsLetterOrNumber(char32_t r) {
  if (r < 0x80) return IsLetter(r) || IsNumber(r);
  // One category lookup answers both questions.
  const utf8proc_category_t c = categoryOf(r);
  return isLetterCategory(c) || isNumberCategory(c);
}

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  const utf8proc_category_t c = categoryOf(r);
  // L*, M*, N*, P* and S* are contiguous in utf8proc's numbering.
  return c >= UTF8PROC_CATEGORY_LU && c <= UTF8PROC_CATEGORY_SO;
}

std::string_view TrimSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    DecodedRune d = DecodeRune(s, start);
    if (!IsSpace(d.rune)) break;
    start += d.width;
  }
  std::size_t end = s.size();
  // Stopping at start keeps the two scans from crossing: text of nothing but spaces ends up empty.
  // An ill-formed byte is not a space and halts either scan.
  while (end > start) {
    DecodedRune d = DecodeLastRune(s, end);
    if (!IsSpace(d.rune)) break;
    end -= d.width;
  }
  return s.substr(start, end - start);
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  // npos means that no field is open; otherwise this is the offset where the current one began.
  std::size_t fieldStart = std::string_view::npos;
  while (i < s.size()) {
    DecodedRune d = DecodeRune(s, i);
    if (IsSpace(d.rune)) {
      if (fieldStart != std::string_view::npos) {
        out.emplace_back(s.substr(fieldStart, i - fieldStart));
        fieldStart = std::string_view::npos;
      }
    } else if (fieldStart == std::string_view::npos) {
      fieldStart = i;
    }
    i += d.width;
  }
  // A field that runs to the end of the text has no space after it to close it.
  if (fieldStart != std::string_view::npos) out.emplace_back(s.substr(fieldStart));
  return out;
}

// Leading and trailing space vanishes too, since Fields yields no empty entries.
std::string CollapseSpace(std::string_view s) { return Join(Fields(s), " "); }

std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Going byte by byte is enough: the bytes of a multi-byte character are all 0x80 or above and
  // match none of these cases.
  for (char c : s) {
    switch (c) {
      case '&': out.append("&amp;"); break;
      case '\'': out.append("&#39;"); break;
      case '<': out.append("&lt;"); break;
      case '>': out.append("&gt;"); break;
      case '"': out.append("&#34;"); break;
      default: out.push_back(c); break;
    }
  }
  return out;
}

// The result may differ in length from s: the Kelvin sign, three bytes, becomes a one-byte "k",
// while an ill-formed byte becomes a three-byte U+FFFD. Offsets into one do not carry over to the
// other.
std::string ToLower(std::string_view s) {
  bool ascii = true;
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) return ToLowerASCII(s);
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    DecodedRune d = DecodeRune(s, i);
    if (d.rune < 0x80) {
      out.push_back(static_cast<char>(d.rune >= 'A' && d.rune <= 'Z' ? d.rune + ('a' - 'A') : d.rune));
    } else {
      // An ill-formed byte decodes as U+FFFD, which maps to itself.
      AppendRune(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(d.rune))));
    }
    i += d.width;
  }
  return out;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

std::size_t CountOf(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  // The search resumes behind each match, so overlaps are not counted: "aa" occurs once in "aaa"
  // and twice in "aaaa".
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

// Only A to Z are folded; bytes from 0x80 up must be identical.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + ('a' - 'A'));
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + ('a' - 'A'));
    if (x != y) return false;
  }
  return true;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator splits into characters, each ill-formed byte being its own piece, and empty
  // text then gives no pieces.
  if (sep.empty()) {
    for (std::size_t i = 0; i < s.size();) {
      std::size_t w = DecodeRune(s, i).width;
      out.emplace_back(s.substr(i, w));
      i += w;
    }
    return out;
  }
  std::size_t start = 0;
  for (;;) {
    std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) break;
    out.emplace_back(s.substr(start, at - start));
    start = at + sep.size();
  }
  // The rest after the last separator is added even when empty, so there is one piece more than
  // separators: "a,,b" gives "a", "" and "b", and empty text gives one empty piece.
  out.emplace_back(s.substr(start));
  return out;
}

}  // namespace kest
