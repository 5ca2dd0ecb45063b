// The key decoder on input as the terminal hands it over. The input is a run of
// bursts, each typed bytes (a person's keys, terminal replies, anything but paste
// markers) or a paste (any text, which the terminal wraps in its markers), with a
// quiet moment after each: nobody types within a few ms of a paste, and the
// terminal does not pause inside one. Each burst arrives in reads of 1 to 4,095
// bytes, cut where the input says. Whatever the cuts:
//   - a paste gives one Paste key and no other: no pasted byte is ever a key, end
//     markers inside the text and the read boundaries around them included; its
//     text is the pasted text without end markers, CR LF and CR made LF;
//   - typed bytes give the keys they give in one read, never a paste, and a typed
//     character is never a control byte.
//
// Input layout, repeated: a byte whose low bit says paste (1) or typed (0) and
// whose other bits seed the read cuts, two bytes of length (little-endian, taken
// modulo kMaxBurst), then that many bytes of the burst (fewer at the end).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "fuzz/fuzz_util.h"
#include "tui/key.h"

namespace {

using kest::tui::Key;
using kest::tui::KeyCode;
using kest::tui::KeyDecoder;

constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";
constexpr std::size_t kMaxRead = 4095;
constexpr std::size_t kMaxBurst = 12000;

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

// Takes the next n bytes (fewer at the end).
std::string_view take(std::string_view& in, std::size_t n) {
  const std::string_view got = in.substr(0, n);
  in.remove_prefix(got.size());
  return got;
}

// Typed bytes hold no paste marker: a terminal sends one only around a paste.
std::string withoutMarkers(std::string s) {
  for (bool found = true; found;) {
    found = false;
    for (std::string_view m : {kPasteStart, kPasteEnd}) {
      for (std::size_t at; (at = s.find(m)) != std::string::npos;) {
        s.erase(at, m.size());
        found = true;
      }
    }
  }
  return s;
}

// The text a paste of text must give: end markers taken out from the left, as
// they come, then CR LF and CR made LF.
std::string pastedText(std::string_view text) {
  const std::string bytes = std::string(text) + std::string(kPasteEnd);
  std::string kept;
  for (std::size_t from = 0; from < bytes.size();) {
    const std::size_t next = std::min(bytes.find(kPasteEnd, from), bytes.size());
    kept.append(bytes, from, next - from);
    from = next + kPasteEnd.size();
  }
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (kept[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < kept.size() && kept[i + 1] == '\n') ++i;
    } else {
      out.push_back(kept[i]);
    }
  }
  return out;
}

// Feeds bytes in reads whose lengths follow from seed: half the time short ones,
// else anything up to a full read.
void feedReads(KeyDecoder& d, std::string_view bytes, unsigned seed, std::vector<Key>& out) {
  std::uint32_t state = seed * 2654435761u + 1;
  while (!bytes.empty()) {
    state = state * 1103515245u + 12345u;
    const std::uint32_t r = state >> 8;
    const std::size_t len = (r & 1) ? 1 + (r >> 1) % 16 : 1 + (r >> 1) % kMaxRead;
    d.Feed(take(bytes, len), out);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = kest::fuzz::AsText(data, size);
  KeyDecoder d;
  std::vector<Key> keys;
  while (!in.empty()) {
    const auto head = static_cast<std::uint8_t>(in[0]);
    in.remove_prefix(1);
    const std::string_view len = take(in, 2);
    std::size_t n = 0;
    for (std::size_t i = len.size(); i-- > 0;) n = n * 256 + static_cast<std::uint8_t>(len[i]);
    const std::string_view body = take(in, n % kMaxBurst);
    const bool paste = head & 1;
    const unsigned seed = head >> 1;

    keys.clear();
    if (paste) {
      const std::string bytes = std::string(kPasteStart) + std::string(body) + std::string(kPasteEnd);
      feedReads(d, bytes, seed, keys);
      d.Flush(keys);  // the quiet after the paste
      KEST_FUZZ_CHECK(keys.size() == 1);
      KEST_FUZZ_CHECK(keys[0].code == KeyCode::Paste);
      KEST_FUZZ_CHECK(keys[0].text == pastedText(body));
    } else {
      const std::string typed = withoutMarkers(std::string(body));
      feedReads(d, typed, seed, keys);
      d.Flush(keys);
      KeyDecoder whole;
      std::vector<Key> expected;
      whole.Feed(typed, expected);
      whole.Flush(expected);
      KEST_FUZZ_CHECK(keys == expected);
      for (const Key& k : keys) KEST_FUZZ_CHECK(k.code != KeyCode::Paste);
    }
    for (const Key& k : keys) checkKey(k);
    KEST_FUZZ_CHECK(d.Waiting() == KeyDecoder::Wait::None);
  }
  return 0;
}
