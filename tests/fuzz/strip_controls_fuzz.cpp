// The terminal sanitizer on any text. The streaming stripper, fed the text in
// pieces cut as the first byte says, gives exactly what the whole-text form gives,
// and again after Finish for a second stream; both forms leave nothing a terminal
// would act on, the strip form nothing that reorders text, and the one-line forms
// no line break.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "display/sanitize.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned seed = data[0];
  const std::string_view in = kest::fuzz::AsText(data + 1, size - 1);

  const std::string whole = kest::display::StripControls(in);
  KEST_FUZZ_CHECK(kest::ValidUTF8(whole));
  KEST_FUZZ_CHECK(kest::fuzz::TerminalSafe(whole));
  for (std::size_t i = 0; i < whole.size();) {
    const kest::DecodedRune r = kest::DecodeRune(whole, i);
    KEST_FUZZ_CHECK(!(r.rune >= 0x202A && r.rune <= 0x202E) && !(r.rune >= 0x2066 && r.rune <= 0x2069));
    i += r.width;
  }
  const std::string line = kest::display::StripLine(in);
  KEST_FUZZ_CHECK(kest::fuzz::TerminalSafe(line));
  KEST_FUZZ_CHECK(line.find_first_of("\r\n") == std::string::npos);

  kest::display::ControlStripper stripper;
  for (int stream = 0; stream < 2; ++stream) {
    std::string streamed;
    for (std::string_view piece : kest::fuzz::Pieces(in, seed + stream)) streamed += stripper.Feed(piece);
    streamed += stripper.Finish();
    KEST_FUZZ_CHECK(streamed == whole);
  }

  const std::string shown = kest::display::ShowControls(in);
  KEST_FUZZ_CHECK(kest::ValidUTF8(shown));
  KEST_FUZZ_CHECK(kest::fuzz::TerminalSafe(shown));
  for (std::size_t i = 0; i < shown.size();) {
    const kest::DecodedRune r = kest::DecodeRune(shown, i);
    KEST_FUZZ_CHECK(!kest::display::IsBidiControl(r.rune));
    i += r.width;
  }
  const std::string shownLine = kest::display::ShowLine(in);
  KEST_FUZZ_CHECK(kest::fuzz::TerminalSafe(shownLine));
  KEST_FUZZ_CHECK(shownLine.find_first_of("\r\n") == std::string::npos);
  return 0;
}
