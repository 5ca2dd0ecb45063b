// Keys driving the text area, built from any bytes: typed characters and pastes of
// any bytes, every editing key with every modifier, whole-value replacement and
// resizing. After each step the value holds no control character but line feed
// and tab (no bidirectional control either) and is valid UTF-8, and the cursor is
// inside it, on a character boundary.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "display/sanitize.h"
#include "fuzz/fuzz_util.h"
#include "tui/textarea.h"

namespace {

using kest::tui::Key;
using kest::tui::KeyCode;
using kest::tui::TextArea;

constexpr int kKeyCodes = static_cast<int>(KeyCode::Paste) + 1;

void checkState(const TextArea& ta) {
  const std::string value = ta.Value();
  KEST_FUZZ_CHECK(kest::fuzz::TerminalSafe(value));
  KEST_FUZZ_CHECK(kest::ValidUTF8(value));
  for (std::string_view rest = value; !rest.empty();) {
    const kest::DecodedRune r = kest::DecodeRune(rest);
    KEST_FUZZ_CHECK(!kest::display::IsBidiControl(r.rune));
    rest.remove_prefix(r.width);
  }
  // The cursor's line exists and its byte offset is on a character boundary in it.
  std::size_t lineStart = 0;
  for (std::size_t line = 0; line < ta.CursorLine(); ++line) {
    const std::size_t nl = value.find('\n', lineStart);
    KEST_FUZZ_CHECK(nl != std::string::npos);
    lineStart = nl + 1;
  }
  std::size_t lineEnd = value.find('\n', lineStart);
  if (lineEnd == std::string::npos) lineEnd = value.size();
  KEST_FUZZ_CHECK(ta.CursorByte() <= lineEnd - lineStart);
  const std::size_t at = lineStart + ta.CursorByte();
  KEST_FUZZ_CHECK(at == value.size() || (static_cast<unsigned char>(value[at]) & 0xC0) != 0x80);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kest::fuzz::ByteSource in(kest::fuzz::AsText(data, size));
  TextArea ta;
  ta.SetWidth(1 + in.byte() % 40);
  ta.SetMaxHeight(1 + in.byte() % 8);
  ta.SetHeight(1 + in.byte() % 8);
  ta.Focus();
  while (!in.empty()) {
    const std::uint8_t op = in.byte();
    switch (op) {
      case 0xF0:
        ta.InsertString(in.run(0, 64));
        break;
      case 0xF1:
        ta.SetValue(in.run(0, 64));
        break;
      case 0xF2:
        ta.Reset();
        break;
      case 0xF3:
        ta.SetWidth(1 + in.byte() % 40);
        break;
      case 0xF4:
        (void)ta.View();
        break;
      default: {
        Key key;
        key.code = static_cast<KeyCode>(op % kKeyCodes);
        key.mods = static_cast<std::uint8_t>((op / kKeyCodes) & 7);
        if (key.code == KeyCode::Rune) key.text = in.run(1, 4);
        if (key.code == KeyCode::Paste) key.text = in.run(0, 64);
        (void)ta.Update(key);
      }
    }
    checkState(ta);
  }
  (void)ta.View();
  return 0;
}
