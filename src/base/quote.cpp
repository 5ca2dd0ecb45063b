/*
 * Writes strings as double-quoted literals and durations as short text such as 1m30.5s. Quote and
 * TomlQuote both walk the input one decoded rune at a time, but Quote escapes a malformed byte
 * while TomlQuote refuses the whole string. FormatDuration fills its buffer from the back,
 * smallest unit first; putFrac and putInt share its index w, which marks the first character
 * written so far.
 */
#include "base/quote.h"

#include <cstdint>

#include "base/text.h"

namespace kest {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Writes exactly that many digits, leading zeros included: 0xA with 4 digits gives 000a.
void appendHex(std::string& out, std::uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kLowerHex[(v >> shift) & 0xF]);
}

void appendEscapedRune(std::string& out, char32_t r) {
  // Tested before IsPrint, because both characters are printable and would otherwise go out bare
  // and break the literal.
  if (r == '"' || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out.append("\\a"); return;
    case '\b': out.append("\\b"); return;
    case '\f': out.append("\\f"); return;
    case '\n': out.append("\\n"); return;
    case '\r': out.append("\\r"); return;
    case '\t': out.append("\\t"); return;
    case '\v': out.append("\\v"); return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    out.append("\\x");
    appendHex(out, r, 2);
  } else if (r < 0x10000) {
    out.append("\\u");
    appendHex(out, r, 4);
  } else {
    out.append("\\U");
    appendHex(out, r, 8);
  }
}

// Writes the low prec digits of v as a fraction, trailing zeros left out, in front
// of buf[w] (the buffer fills from the back); returns v without those digits.
std::uint64_t putFrac(char* buf, int& w, std::uint64_t v, int prec) {
  // Stays false until the first non-zero digit from the right: 1500 with prec 3 writes ".5" and
  // returns 1, while 2000 writes nothing, not even the point, and returns 2.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

void putInt(char* buf, int& w, std::uint64_t v) {
  // The loop below would write nothing for 0, yet "1m0s" needs the digit.
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    DecodedRune d = DecodeRune(s, i);
    // The width tells a malformed byte from a genuine U+FFFD, which takes three bytes in UTF-8.
    if (d.rune == kRuneError && d.width == 1) {
      out.append("\\x");
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
    } else {
      appendEscapedRune(out, d.rune);
    }
    i += d.width;
  }
  out.push_back('"');
  return out;
}

std::optional<std::string> TomlQuote(std::string_view s) {
  if (!ValidUTF8(s)) return std::nullopt;
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    DecodedRune d = DecodeRune(s, i);
    char32_t r = d.rune;
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (IsPrint(r)) {
          out.append(s.substr(i, d.width));
        } else if (r <= 0xFFFF) {
          out += "\\u";
          appendHex(out, r, 4);
        } else {
          out += "\\U";
          appendHex(out, r, 8);
        }
    }
    i += d.width;
  }
  out.push_back('"');
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  // The longest result, -2562047h47m16.854775808s, takes 25 characters.
  char buf[32];
  int w = sizeof buf;
  const std::int64_t n = d.count();
  const bool neg = n < 0;
  // Unsigned negation keeps the most negative value exact.
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);

  if (u < 1'000'000'000) {
    // Below one second: a single unit, with a fraction of it.
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      return "0s";
    } else if (u < 1'000) {
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      // The two UTF-8 bytes go in last first, as the buffer fills backwards.
      buf[--w] = '\xB5';  // U+00B5 MICRO SIGN
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = putFrac(buf, w, u, prec);
    putInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // For 90.5 seconds this writes ".5" and leaves 90; 90 % 60 gives "30" and 90 / 60 the "1m"
    // before it.
    u = putFrac(buf, w, u, 9);
    putInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      putInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        putInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace kest
