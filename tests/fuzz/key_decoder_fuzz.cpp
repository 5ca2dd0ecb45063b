// The key decoder on input as the terminal hands it over, in time as the input
// loop sees it. The input is a run of bursts, each typed bytes (a person's keys,
// terminal replies, anything but paste markers) or a paste (any text, which the
// terminal wraps in its markers), with the input quiet for longer than any wait
// after each. Each burst arrives in reads of 1 to 4,095 bytes, cut where the input
// says, each read after a pause the input picks (0, 5, 20, 50 or 120 ms inside a
// paste, as a loaded terminal or a slow link pauses; up to 1.5 s between typed
// bytes). The decoder's Flush runs whenever a pause outlasts the wait it asked
// for. A paste may lose its end marker, and a stop may cut any burst: the decoder
// is reset and the rest of the burst is never read. Whatever the cuts and pauses:
//   - no byte of a paste is a key: a paste gives one Paste key, its text the
//     pasted text without end markers, CR LF and CR made LF, and nothing else but
//     the Esc or Alt+[ of its start marker given out before a pause cut it from its
//     rest; a paste cut by a stop gives no Paste at all;
//   - a paste always ends: after the quiet, its end marker lost or not, the
//     decoder waits for nothing;
//   - typed bytes never give a paste, and a typed character is never a control
//     byte; typed bytes whose pauses all stay within the decoder's waits give the
//     keys they give in one read.
//
// Input layout, repeated: a head byte (bit 0: a paste; bit 1: its end marker is
// lost; bit 2: a stop cuts the burst; bits 3-7: seed of the cuts), a pace byte
// (bits 0-2: the longest pause, 0 for none; bits 3-7: more seed), two bytes of
// length (little-endian, taken modulo kMaxBurst), then that many bytes of the
// burst (fewer at the end).
#include <algorithm>
#include <chrono>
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
using std::chrono::milliseconds;

constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";
constexpr std::size_t kMaxRead = 4095;
constexpr std::size_t kMaxBurst = 12000;
// The pauses before a read, up to the one the pace byte names. A terminal pauses
// inside a paste for up to the fifth.
constexpr milliseconds kPauses[] = {milliseconds(0),   milliseconds(5),   milliseconds(20),  milliseconds(50),
                                    milliseconds(120), milliseconds(300), milliseconds(1500)};
constexpr std::size_t kPastePauses = 5;
// Longer than any wait of the decoder.
constexpr auto kQuiet = std::chrono::hours(1);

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

// The reads of one burst, each with the pause before it, and where a stop falls.
struct Read {
  milliseconds pause;
  std::string_view bytes;
};

struct Schedule {
  std::vector<Read> reads;
  std::size_t stopBefore;  // reads.size(): after the last read
};

// Cuts bytes into reads whose lengths follow from seed: half the time short ones,
// else anything up to a full read. The first read comes after the quiet that ends
// the burst before; each other after a pause of at most kPauses[longest].
Schedule schedule(std::string_view bytes, unsigned seed, std::size_t longest, bool stop) {
  Schedule s;
  std::uint32_t state = seed * 2654435761u + 1;
  auto next = [&] {
    state = state * 1103515245u + 12345u;
    return state >> 8;
  };
  while (!bytes.empty()) {
    const std::uint32_t r = next();
    const std::size_t len = (r & 1) ? 1 + (r >> 1) % 16 : 1 + (r >> 1) % kMaxRead;
    const milliseconds pause = s.reads.empty() || longest == 0 ? milliseconds(0) : kPauses[next() % (longest + 1)];
    s.reads.push_back({pause, take(bytes, len)});
  }
  s.stopBefore = s.reads.size();
  if (stop && !s.reads.empty()) s.stopBefore = 1 + next() % s.reads.size();
  return s;
}

// What a paste's start marker cut after its first bytes gives out.
bool startGivenOut(const Key& k) { return k.Name() == "esc" || k.Name() == "alt+["; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = kest::fuzz::AsText(data, size);
  KeyDecoder d;
  std::vector<Key> keys;
  while (!in.empty()) {
    const auto head = static_cast<std::uint8_t>(in[0]);
    in.remove_prefix(1);
    const auto pace = in.empty() ? std::uint8_t{0} : static_cast<std::uint8_t>(in[0]);
    in.remove_prefix(in.empty() ? 0 : 1);
    const std::string_view len = take(in, 2);
    std::size_t n = 0;
    for (std::size_t i = len.size(); i-- > 0;) n = n * 256 + static_cast<std::uint8_t>(len[i]);
    const std::string_view body = take(in, n % kMaxBurst);
    const bool paste = head & 1;
    const bool endLost = head & 2;
    const bool stop = head & 4;
    const unsigned seed = (head >> 3) | ((pace >> 3) << 5);
    const std::size_t longest = std::min<std::size_t>(pace & 7, paste ? kPastePauses - 1 : std::size(kPauses) - 1);

    std::string bytes;
    if (paste) {
      bytes = std::string(kPasteStart) + std::string(body) + std::string(endLost ? "" : kPasteEnd);
    } else {
      bytes = withoutMarkers(std::string(body));
    }
    const Schedule s = schedule(bytes, seed, longest, stop);

    keys.clear();
    // Bytes fed when a Flush first ran inside the burst (none: bytes.size() + 1).
    std::size_t fedAtFlush = bytes.size() + 1;
    std::size_t fed = 0;
    for (std::size_t i = 0; i < s.stopBefore; ++i) {
      const KeyDecoder::Wait w = d.Waiting();
      if (w != KeyDecoder::Wait::None && s.reads[i].pause > KeyDecoder::Duration(w)) fedAtFlush = std::min(fedAtFlush, fed);
      d.Quiet(s.reads[i].pause, keys);
      d.Feed(s.reads[i].bytes, keys);
      fed += s.reads[i].bytes.size();
    }
    const bool stopped = stop && !s.reads.empty();
    if (stopped) d.Reset();
    d.Quiet(kQuiet, keys);
    // A paste always ends, and the decoder waits for nothing after the quiet.
    KEST_FUZZ_CHECK(d.Waiting() == KeyDecoder::Wait::None);
    for (const Key& k : keys) checkKey(k);

    if (paste) {
      // Only the start marker's first bytes, cut from their rest by a pause, may
      // have been given out as a key.
      std::size_t at = 0;
      if (!keys.empty() && startGivenOut(keys[0])) {
        KEST_FUZZ_CHECK(fedAtFlush <= 2);
        at = 1;
      }
      if (stopped) {
        KEST_FUZZ_CHECK(keys.size() == at);
      } else {
        KEST_FUZZ_CHECK(keys.size() == at + 1);
        KEST_FUZZ_CHECK(keys[at].code == KeyCode::Paste);
        KEST_FUZZ_CHECK(keys[at].text == pastedText(body));
      }
    } else {
      for (const Key& k : keys) KEST_FUZZ_CHECK(k.code != KeyCode::Paste);
      if (!stopped && fedAtFlush > bytes.size()) {
        KeyDecoder whole;
        std::vector<Key> expected;
        whole.Feed(bytes, expected);
        whole.Quiet(kQuiet, expected);
        KEST_FUZZ_CHECK(keys == expected);
      }
    }
  }
  return 0;
}
