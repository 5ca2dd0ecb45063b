// Markdown rendering of any text, as a model's reply is rendered. The first byte
// chooses the width, colour and background. Rendering never fails, and whatever
// the text holds, the only escape sequences in the result are the renderer's own
// colour codes (none with colour off): the rest is UTF-8 with no control a
// terminal would act on.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "display/style.h"
#include "fuzz/fuzz_util.h"
#include "markdown/render.h"

namespace {

// s without its SGR sequences (ESC [ digits and semicolons m).
std::string withoutColour(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == ';')) ++j;
      if (j < s.size() && s[j] == 'm') {
        i = j;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned choice = data[0];
  const std::string_view in = kest::fuzz::AsText(data + 1, size - 1);

  kest::markdown::Options options;
  options.width = static_cast<int>(choice & 0x3F) + 4;  // below the minimum too
  options.background = (choice & 0x40) ? kest::display::Background::Light : kest::display::Background::Dark;
  const bool colour = (choice & 0x80) != 0;
  kest::display::SetColorEnabled(colour);

  auto rendered = kest::markdown::Render(in, options);
  KEST_FUZZ_CHECK(rendered.has_value());
  const std::string plain = colour ? withoutColour(*rendered) : *rendered;
  KEST_FUZZ_CHECK(kest::ValidUTF8(plain));
  KEST_FUZZ_CHECK(kest::fuzz::TerminalSafe(plain));
  return 0;
}
