// Helpers shared by the fuzz targets: a check that stops the run with a message,
// a way to spend input bytes on how the rest is cut into pieces, and the test for
// text that is safe to hand to a terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace kest::fuzz {

[[noreturn]] void CheckFailed(const char* condition, const char* file, int line);

// Stops the run (an abort, which libFuzzer and the replay both report) when a
// property of the code under test does not hold.
#define KEST_FUZZ_CHECK(condition) \
  ((condition) ? (void)0 : ::kest::fuzz::CheckFailed(#condition, __FILE__, __LINE__))

// The input as text.
inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Cuts text into consecutive pieces of 1 to 16 bytes whose lengths follow from
// seed, so a target can feed the same bytes whole and in pieces and the fuzzer can
// vary the cuts through the seed.
std::vector<std::string_view> Pieces(std::string_view text, unsigned seed);

// Hands out pieces of input one per call, as a reader of a byte stream is fed:
// each call copies the next piece into buf (it must fit in n) and gives its size,
// then 0 once all are given.
class PieceReader {
 public:
  explicit PieceReader(std::vector<std::string_view> pieces) : pieces_(std::move(pieces)) {}
  std::size_t operator()(char* buf, std::size_t n);

 private:
  std::vector<std::string_view> pieces_;
  std::size_t next_ = 0;
};

// Hands out the input bit by bit, for targets that build a sequence of calls from
// it: single bytes, and runs of min to max bytes whose length follows from the byte
// before them (fewer at the end of the input). Past the end, bytes are 0.
class ByteSource {
 public:
  explicit ByteSource(std::string_view in) : in_(in) {}
  bool empty() const { return in_.empty(); }
  std::uint8_t byte();
  std::string_view run(std::size_t min, std::size_t max);

 private:
  std::string_view in_;
};

// True when nothing in s makes a terminal act: no C0 control other than line feed
// and tab, no DEL, and no C1 control (U+0080 to U+009F as UTF-8).
bool TerminalSafe(std::string_view s);

}  // namespace kest::fuzz
