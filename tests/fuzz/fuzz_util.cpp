/*
 * Reports failed checks and turns fuzz input into repeatable pieces, bytes and runs. Everything
 * follows from the input and seed alone, so a failing input replays the same way. Pieces returns
 * views that PieceReader copies out later, so the original text must outlive both.
 */
#include "fuzz/fuzz_util.h"

#include <cstdio>
#include <cstdlib>

namespace kest::fuzz {

void CheckFailed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
  std::abort();
}

std::vector<std::string_view> Pieces(std::string_view text, unsigned seed) {
  std::vector<std::string_view> out;
  std::uint32_t state = seed * 2654435761u + 1;
  std::size_t at = 0;
  while (at < text.size()) {
    state = state * 1103515245u + 12345u;
    // Uses the upper bits because the low bits of such a generator repeat quickly. The result is 1
    // to 16, never 0, which PieceReader's caller would take for the end.
    std::size_t len = 1 + (state >> 16) % 16;
    if (len > text.size() - at) len = text.size() - at;
    out.push_back(text.substr(at, len));
    at += len;
  }
  return out;
}

std::size_t PieceReader::operator()(char* buf, std::size_t n) {
  if (next_ == pieces_.size()) return 0;
  const std::string_view piece = pieces_[next_++];
  KEST_FUZZ_CHECK(piece.size() <= n);
  piece.copy(buf, piece.size());
  return piece.size();
}

std::uint8_t ByteSource::byte() {
  if (in_.empty()) return 0;
  const auto b = static_cast<std::uint8_t>(in_[0]);
  in_.remove_prefix(1);
  return b;
}

std::string_view ByteSource::run(std::size_t min, std::size_t max) {
  // Needs min <= max. With min 2, max 5 and a byte of 9, the length is 2 + 9 % 4 = 3.
  std::size_t n = min + byte() % (max - min + 1);
  if (n > in_.size()) n = in_.size();
  const std::string_view out = in_.substr(0, n);
  in_.remove_prefix(n);
  return out;
}

bool TerminalSafe(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) return false;
    if (c == 0xC2 && i + 1 < s.size()) {
      const auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

}  // namespace kest::fuzz
