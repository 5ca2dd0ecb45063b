// The key decoder on any bytes from the terminal. The first byte chooses how the
// rest is cut into reads; however it is cut, within one burst the decoder gives
// the same keys as for one read, and a typed character is never a control byte.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "fuzz/fuzz_util.h"
#include "tui/key.h"

namespace {

using kest::tui::Key;
using kest::tui::KeyCode;
using kest::tui::KeyDecoder;

void checkKey(const Key& k) {
  KEST_FUZZ_CHECK(!k.Name().empty());
  if (k.code != KeyCode::Rune) return;
  // One whole character, and never a byte that the line editor would take as a
  // control or that would reach the screen as one.
  KEST_FUZZ_CHECK(!k.text.empty());
  const kest::DecodedRune r = kest::DecodeRune(k.text);
  KEST_FUZZ_CHECK(r.width == k.text.size());
  KEST_FUZZ_CHECK(r.rune >= 0x20 && r.rune != 0x7F);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned seed = data[0];
  const std::string_view in = kest::fuzz::AsText(data + 1, size - 1);

  KeyDecoder whole;
  std::vector<Key> expected;
  whole.Feed(in, expected);
  whole.Flush(expected);
  KEST_FUZZ_CHECK(!whole.WantsFlush());
  for (const Key& k : expected) checkKey(k);

  KeyDecoder split;
  std::vector<Key> got;
  for (std::string_view piece : kest::fuzz::Pieces(in, seed)) split.Feed(piece, got);
  split.Flush(got);
  KEST_FUZZ_CHECK(got == expected);
  return 0;
}
