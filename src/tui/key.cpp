#include "tui/key.h"

#include <optional>

#include "base/text.h"
#include "display/sanitize.h"

namespace kest::tui {

namespace {

constexpr char kEsc = '\x1b';
constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";

// The result of looking at the start of the input.
struct Parsed {
  bool complete = false;  // false: more bytes are needed to decide
  std::size_t len = 0;    // bytes consumed
  std::optional<Key> key; // none: the bytes are dropped
  bool pasteStart = false;
  bool pasteEnd = false;
  bool mouse = false;  // a mouse report, dropped
};

Parsed need() { return {}; }
Parsed drop(std::size_t len) { return {true, len, std::nullopt}; }
Parsed mouseReport(std::size_t len) { return {true, len, std::nullopt, false, false, true}; }
Parsed key(std::size_t len, KeyCode code, std::string text = {}, std::uint8_t mods = 0) {
  return {true, len, Key{code, std::move(text), mods}};
}

// The xterm modifier parameter: 1 + a bit set of shift 1, alt 2, ctrl 4 (meta 8
// is ignored).
std::uint8_t modsFromParam(int m) { return m >= 2 ? static_cast<std::uint8_t>((m - 1) & 7) : 0; }

// The numeric parameters of a CSI; empty ones are 0. False when the parameters
// hold anything but digits and ';' (private forms such as "?1;2c").
bool numericParams(std::string_view p, std::vector<int>& out) {
  out.assign(1, 0);
  for (char c : p) {
    if (c == ';') {
      out.push_back(0);
    } else if (c >= '0' && c <= '9') {
      if (out.back() < 100000) out.back() = out.back() * 10 + (c - '0');
    } else {
      return false;
    }
  }
  return true;
}

std::optional<KeyCode> tildeKey(int n) {
  switch (n) {
    case 1: case 7: return KeyCode::Home;
    case 2: return KeyCode::Insert;
    case 3: return KeyCode::Delete;
    case 4: case 8: return KeyCode::End;
    case 5: return KeyCode::PageUp;
    case 6: return KeyCode::PageDown;
    case 11: return KeyCode::F1;
    case 12: return KeyCode::F2;
    case 13: return KeyCode::F3;
    case 14: return KeyCode::F4;
    case 15: return KeyCode::F5;
    case 17: return KeyCode::F6;
    case 18: return KeyCode::F7;
    case 19: return KeyCode::F8;
    case 20: return KeyCode::F9;
    case 21: return KeyCode::F10;
    case 23: return KeyCode::F11;
    case 24: return KeyCode::F12;
    default: return std::nullopt;
  }
}

std::optional<KeyCode> letterKey(char f) {
  switch (f) {
    case 'A': return KeyCode::Up;
    case 'B': return KeyCode::Down;
    case 'C': return KeyCode::Right;
    case 'D': return KeyCode::Left;
    case 'H': return KeyCode::Home;
    case 'F': return KeyCode::End;
    case 'P': return KeyCode::F1;
    case 'Q': return KeyCode::F2;
    case 'R': return KeyCode::F3;
    case 'S': return KeyCode::F4;
    default: return std::nullopt;
  }
}

// b starts with ESC [ M: a mouse report in the X10 form, three bytes after it
// (button, column, row, each 32 more than its value). A terminal that extends it
// for wide windows writes each as a UTF-8 character, two bytes from 128 on. A
// two-byte character's lead followed by a continuation byte is read as one; as
// raw X10 bytes the pair would mean a column past 161 and a row past 95.
Parsed parseX10Mouse(std::string_view b, bool atEnd) {
  std::size_t i = 3;
  for (int field = 0; field < 3; ++field) {
    if (i >= b.size()) return atEnd ? mouseReport(b.size()) : need();
    const auto c = static_cast<unsigned char>(b[i]);
    if (c >= 0xC2 && c <= 0xDF) {
      if (i + 1 >= b.size() && !atEnd) return need();
      if (i + 1 < b.size() && (static_cast<unsigned char>(b[i + 1]) & 0xC0) == 0x80) {
        i += 2;
        continue;
      }
    }
    i += 1;
  }
  return mouseReport(i);
}

// b starts with ESC [. Its bytes before from were looked at by an earlier call,
// which found no final byte among them.
Parsed parseCSI(std::string_view b, bool atEnd, std::size_t from) {
  if (b.size() > 2 && b[2] == 'M') return parseX10Mouse(b, atEnd);
  std::size_t i = std::max<std::size_t>(2, from);
  while (i < b.size()) {
    auto c = static_cast<unsigned char>(b[i]);
    if (c >= 0x40 && c <= 0x7E) break;
    if (c < 0x20 || c > 0x3F) return drop(i);  // not a CSI after all: drop what we had
    ++i;
  }
  if (i == b.size()) {
    if (!atEnd) return need();
    if (b.size() == 2) return key(2, KeyCode::Rune, "[", ModAlt);
    return drop(b.size());
  }
  const std::size_t len = i + 1;
  const char final = b[i];
  const std::string_view params = b.substr(2, i - 2);
  // SGR mouse reports: ESC [ < button ; column ; row, M when pressed, m released.
  if (params.starts_with('<') && (final == 'M' || final == 'm')) return mouseReport(len);
  std::vector<int> p;
  if (!numericParams(params, p)) return drop(len);
  // urxvt's: ESC [ button ; column ; row M.
  if (final == 'M' && p.size() == 3) return mouseReport(len);
  const std::uint8_t mods = p.size() > 1 ? modsFromParam(p[1]) : 0;
  if (final == '~') {
    // The paste markers only as the terminal writes them.
    if (params == "200") return {true, len, std::nullopt, true, false};
    if (params == "201") return {true, len, std::nullopt, false, true};
    if (auto k = tildeKey(p[0])) return key(len, *k, {}, mods);
    return drop(len);
  }
  if (final == 'Z' && p.size() == 1 && p[0] == 0) return key(len, KeyCode::Tab, {}, ModShift);
  if (auto k = letterKey(final)) {
    // Only "CSI X" or "CSI 1;m X": anything else with these finals is a report
    // (a cursor position "CSI row;col R") or unknown.
    const bool plain = p.size() == 1 && p[0] == 0;
    const bool modified = p.size() == 2 && p[0] == 1 && mods != 0;
    if (plain || modified) return key(len, *k, {}, mods);
  }
  return drop(len);
}

// b starts with ESC O.
Parsed parseSS3(std::string_view b, bool atEnd) {
  if (b.size() < 3) return atEnd ? key(2, KeyCode::Rune, "O", ModAlt) : need();
  if (b[2] == 'M') return key(3, KeyCode::Enter);
  if (auto k = letterKey(b[2])) return key(3, *k);
  return drop(3);
}

// b starts with ESC and a string introducer (] P _ ^ X): dropped up to BEL or ST.
// Its bytes before from were looked at by an earlier call and held no terminator;
// the last of them may be the ESC of an ST whose '\' has just arrived.
Parsed parseString(std::string_view b, bool atEnd, std::size_t from) {
  for (std::size_t i = std::max<std::size_t>(2, from > 0 ? from - 1 : 0); i < b.size(); ++i) {
    if (b[i] == '\a') return drop(i + 1);
    if (b[i] == kEsc && i + 1 < b.size() && b[i + 1] == '\\') return drop(i + 2);
  }
  if (!atEnd) return need();
  if (b.size() == 2) {
    return key(2, KeyCode::Rune, std::string(1, b[1]), ModAlt);
  }
  return drop(b.size());  // an unfinished reply is never typed
}

Parsed parseControl(unsigned char c) {
  switch (c) {
    case '\r': return key(1, KeyCode::Enter);
    case '\t': return key(1, KeyCode::Tab);
    case 0x08:
    case 0x7F: return key(1, KeyCode::Backspace);
    case 0x00: return key(1, KeyCode::Rune, "@", ModCtrl);
    case 0x1C: return key(1, KeyCode::Rune, "\\", ModCtrl);
    case 0x1D: return key(1, KeyCode::Rune, "]", ModCtrl);
    case 0x1E: return key(1, KeyCode::Rune, "^", ModCtrl);
    case 0x1F: return key(1, KeyCode::Rune, "_", ModCtrl);
    default: return key(1, KeyCode::Rune, std::string(1, static_cast<char>('a' + c - 1)), ModCtrl);
  }
}

// The key at the start of b. scanned is how much of b an earlier call looked at
// before it asked for more bytes, so that a long unfinished sequence is not
// scanned again from its start on every read.
Parsed parse(std::string_view b, bool atEnd, bool allowAlt, std::size_t scanned) {
  const auto c = static_cast<unsigned char>(b[0]);
  if (c == static_cast<unsigned char>(kEsc)) {
    if (b.size() == 1) return atEnd ? key(1, KeyCode::Esc) : need();
    switch (b[1]) {
      case '[': return parseCSI(b, atEnd, scanned);
      case 'O': return parseSS3(b, atEnd);
      case ']':
      case 'P':
      case '_':
      case '^':
      case 'X': return parseString(b, atEnd, scanned);
      default: break;
    }
    if (!allowAlt) return key(1, KeyCode::Esc);
    Parsed inner = parse(b.substr(1), atEnd, false, scanned > 0 ? scanned - 1 : 0);
    if (!inner.complete) return need();
    inner.len += 1;
    if (inner.key) {
      inner.key->mods |= ModAlt;
    }
    return inner;
  }
  if (c < 0x20 || c == 0x7F) return parseControl(c);
  if (c < 0x80) return key(1, KeyCode::Rune, std::string(1, static_cast<char>(c)));
  if (!atEnd && display::CutCharacterAtEnd(b, 0)) return need();
  DecodedRune d = DecodeRune(b, 0);
  if (d.rune == kRuneError && d.width == 1) return key(1, KeyCode::Rune, "\uFFFD");
  return key(d.width, KeyCode::Rune, std::string(b.substr(0, d.width)));
}

// True when b, a sequence not finished yet, may still become a paste's start
// marker or a mouse report (X10, SGR or urxvt).
bool mayStartMarkerOrMouse(std::string_view b) {
  if (kPasteStart.starts_with(b)) return true;
  if (!b.starts_with("\x1b[")) return false;
  std::string_view rest = b.substr(2);
  if (rest.starts_with('M')) return true;
  if (rest.starts_with('<')) rest.remove_prefix(1);
  return rest.find_first_not_of("0123456789;") == std::string_view::npos;
}

std::string normalizeLineEnds(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

const char* codeName(KeyCode c) {
  switch (c) {
    case KeyCode::Rune: return "";
    case KeyCode::Enter: return "enter";
    case KeyCode::Tab: return "tab";
    case KeyCode::Backspace: return "backspace";
    case KeyCode::Delete: return "delete";
    case KeyCode::Insert: return "insert";
    case KeyCode::Esc: return "esc";
    case KeyCode::Up: return "up";
    case KeyCode::Down: return "down";
    case KeyCode::Left: return "left";
    case KeyCode::Right: return "right";
    case KeyCode::Home: return "home";
    case KeyCode::End: return "end";
    case KeyCode::PageUp: return "pgup";
    case KeyCode::PageDown: return "pgdown";
    case KeyCode::F1: return "f1";
    case KeyCode::F2: return "f2";
    case KeyCode::F3: return "f3";
    case KeyCode::F4: return "f4";
    case KeyCode::F5: return "f5";
    case KeyCode::F6: return "f6";
    case KeyCode::F7: return "f7";
    case KeyCode::F8: return "f8";
    case KeyCode::F9: return "f9";
    case KeyCode::F10: return "f10";
    case KeyCode::F11: return "f11";
    case KeyCode::F12: return "f12";
    case KeyCode::Paste: return "paste";
  }
  return "";
}

}  // namespace

std::string Key::Name() const {
  std::string n;
  if (code == KeyCode::Paste) return "paste";
  if (mods & ModCtrl) n += "ctrl+";
  if (mods & ModAlt) n += "alt+";
  // An upper-case letter already says shift.
  if ((mods & ModShift) && !(code == KeyCode::Rune && text.size() == 1 && text[0] >= 'A' && text[0] <= 'Z')) {
    n += "shift+";
  }
  n += code == KeyCode::Rune ? text : codeName(code);
  return n;
}

// Inside a paste: takes what there is up to its end marker.
void KeyDecoder::takePaste() {
  const std::size_t at = buf_.find(kPasteEnd);
  if (at == std::string::npos) {
    // Keep a tail that could be the start of the end marker.
    const std::size_t keep = std::min(buf_.size(), kPasteEnd.size() - 1);
    paste_.append(buf_, 0, buf_.size() - keep);
    buf_.erase(0, buf_.size() - keep);
    return;
  }
  paste_.append(buf_, 0, at);
  buf_.erase(0, at + kPasteEnd.size());
  pasting_ = false;
  closing_ = true;
}

// The input has been quiet since an end marker: everything after it is pasted
// text too, without any further end markers, which are not text.
void KeyDecoder::givePaste(std::vector<Key>& out) {
  for (std::size_t from = 0; from < buf_.size();) {
    const std::size_t next = std::min(buf_.find(kPasteEnd, from), buf_.size());
    paste_.append(buf_, from, next - from);
    from = next + kPasteEnd.size();
  }
  buf_.clear();
  if (!paste_.empty() || !stray_) out.push_back(Key{KeyCode::Paste, normalizeLineEnds(paste_), 0});
  paste_.clear();
  closing_ = false;
  stray_ = false;
}

// Bytes after a start that a Flush gave out: when they are its rest (a paste's
// start marker or a mouse report completed), they are taken as such; anything
// else is decoded on its own, the start being given out already. False while it
// cannot tell yet.
bool KeyDecoder::resume(bool atEnd) {
  if (buf_.size() > given_) {
    const Parsed p = parse(buf_, atEnd, true, scanned_);
    if (!p.complete && mayStartMarkerOrMouse(buf_)) {
      scanned_ = buf_.size();
      return false;
    }
    if (p.complete && p.len > given_ && (p.pasteStart || p.mouse)) {
      buf_.erase(0, p.len);
      pasting_ = p.pasteStart;
      given_ = 0;
      scanned_ = 0;
      return true;
    }
  } else if (!atEnd) {
    return false;
  }
  buf_.erase(0, given_);
  given_ = 0;
  scanned_ = 0;
  return true;
}

void KeyDecoder::decode(bool atEnd, std::vector<Key>& out) {
  if (given_ > 0 && !resume(atEnd)) return;
  std::size_t pos = 0;
  for (;;) {
    if (pasting_ || closing_) {
      buf_.erase(0, pos);
      pos = 0;
      scanned_ = 0;
      if (pasting_) takePaste();
      // Whatever follows the end marker waits in buf_ for the input to be quiet.
      if (closing_ && atEnd) givePaste(out);
      if (pasting_ || closing_) return;
      continue;
    }
    if (pos >= buf_.size()) break;
    // Only the key at the start of the buffer can be one an earlier call held.
    Parsed p = parse(std::string_view(buf_).substr(pos), atEnd, true, pos == 0 ? scanned_ : 0);
    if (!p.complete) break;
    if (p.key) out.push_back(std::move(*p.key));
    if (p.pasteStart) pasting_ = true;
    if (p.pasteEnd) {
      // The end of a paste whose start went by: the rest of it may follow.
      closing_ = true;
      stray_ = true;
    }
    pos += p.len;
  }
  buf_.erase(0, pos);
  // Whatever is left has been looked at whole: it is one unfinished key.
  scanned_ = buf_.size();
}

void KeyDecoder::Feed(std::string_view bytes, std::vector<Key>& out) {
  buf_.append(bytes);
  if (closing_) return;
  decode(false, out);
}

KeyDecoder::Wait KeyDecoder::Waiting() const {
  if (closing_) return Wait::Paste;
  if (pasting_ || given_ > 0) return Wait::Stall;
  if (buf_.empty()) return Wait::None;
  // A paste's start marker cut by the end of a read: its rest is as near as the
  // rest of a paste is.
  if (buf_.size() > 2 && kPasteStart.starts_with(buf_)) return Wait::Paste;
  return Wait::Burst;
}

std::chrono::milliseconds KeyDecoder::Duration(Wait wait) {
  switch (wait) {
    case Wait::None: break;
    // The bytes of one key come in one write; a link may cut them, a person
    // presses no two keys this close.
    case Wait::Burst: return std::chrono::milliseconds(10);
    // A loaded machine or a slow link keeps a terminal's next write of a paste
    // waiting for tens of ms, 120 ms seen; a person's Enter after a paste comes
    // later, and one that comes sooner is a line feed in the input (a second
    // Enter sends).
    case Wait::Paste: return std::chrono::milliseconds(200);
    // A link that lost a segment resends it after 200 ms at the soonest.
    case Wait::Stall: return std::chrono::milliseconds(1000);
  }
  return std::chrono::milliseconds::max();
}

void KeyDecoder::Flush(std::vector<Key>& out) {
  if (pasting_) {
    // No end marker for a whole stall: the paste ends with what came.
    pasting_ = false;
    closing_ = true;
  }
  // One unfinished key is held, the rest of the read decoded. When it may be the
  // start of a paste marker or a mouse report, it is kept aside as given out.
  std::string held;
  if (!closing_ && given_ == 0 && !buf_.empty() && mayStartMarkerOrMouse(buf_)) held = buf_;
  decode(true, out);
  if (!held.empty() && buf_.empty() && !pasting_ && !closing_) {
    buf_ = std::move(held);
    given_ = buf_.size();
    scanned_ = 0;
  }
}

void KeyDecoder::Quiet(std::chrono::milliseconds quiet, std::vector<Key>& out) {
  for (Wait w; (w = Waiting()) != Wait::None && quiet > Duration(w);) {
    quiet -= Duration(w);
    Flush(out);
  }
}

void KeyDecoder::Reset() { *this = KeyDecoder{}; }

}  // namespace kest::tui
