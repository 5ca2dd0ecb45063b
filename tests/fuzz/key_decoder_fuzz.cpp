// The key decoder on any bytes from the terminal. The first byte chooses how the
// rest is cut into reads. However it is cut, the keys up to the first paste are
// those of one read, a typed character is never a control byte, and no key
// follows a paste within the read that ended it: text after a paste's end marker
// in the same read (another end marker included) is pasted, never typed.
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
  if (k.code == KeyCode::Paste) {
    // A CR in pasted text is a line feed, never Enter.
    KEST_FUZZ_CHECK(k.text.find('\r') == std::string::npos);
    return;
  }
  if (k.code != KeyCode::Rune) return;
  // One whole character, and never a byte that the line editor would take as a
  // control or that would reach the screen as one.
  KEST_FUZZ_CHECK(!k.text.empty());
  const kest::DecodedRune r = kest::DecodeRune(k.text);
  KEST_FUZZ_CHECK(r.width == k.text.size());
  KEST_FUZZ_CHECK(r.rune >= 0x20 && r.rune != 0x7F);
}

// Decodes one read; a paste it gives is the last key it gives.
void feedRead(KeyDecoder& d, std::string_view read, std::vector<Key>& out) {
  const std::size_t before = out.size();
  d.Feed(read, out);
  for (std::size_t i = before; i < out.size(); ++i) {
    checkKey(out[i]);
    if (out[i].code == KeyCode::Paste) KEST_FUZZ_CHECK(i + 1 == out.size());
  }
}

// The keys before the first paste, and whether there is one.
std::vector<Key> beforePaste(const std::vector<Key>& keys, bool& pasted) {
  std::vector<Key> head;
  pasted = false;
  for (const Key& k : keys) {
    if (k.code == KeyCode::Paste) {
      pasted = true;
      break;
    }
    head.push_back(k);
  }
  return head;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned seed = data[0];
  const std::string_view in = kest::fuzz::AsText(data + 1, size - 1);

  KeyDecoder whole;
  std::vector<Key> expected;
  feedRead(whole, in, expected);
  const std::size_t fed = expected.size();
  whole.Flush(expected);
  KEST_FUZZ_CHECK(!whole.WantsFlush());
  for (std::size_t i = fed; i < expected.size(); ++i) {
    checkKey(expected[i]);
    KEST_FUZZ_CHECK(expected[i].code != KeyCode::Paste);
  }

  KeyDecoder split;
  std::vector<Key> got;
  for (std::string_view piece : kest::fuzz::Pieces(in, seed)) feedRead(split, piece, got);
  split.Flush(got);
  bool wholePasted = false, splitPasted = false;
  const std::vector<Key> wholeHead = beforePaste(expected, wholePasted);
  const std::vector<Key> splitHead = beforePaste(got, splitPasted);
  KEST_FUZZ_CHECK(splitPasted == wholePasted);
  if (wholePasted) {
    KEST_FUZZ_CHECK(splitHead == wholeHead);
  } else {
    KEST_FUZZ_CHECK(got == expected);
  }
  return 0;
}
