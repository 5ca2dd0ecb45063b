#include "display/sanitize.h"

#include "base/quote.h"
#include "base/text.h"

namespace kest::display {

namespace {

constexpr unsigned char kEsc = 0x1b;
constexpr unsigned char kBel = 0x07;

// The number of bytes a UTF-8 sequence starting with lead takes, or 0 when lead
// cannot start one.
std::size_t sequenceLength(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

}  // namespace

bool CutCharacterAtEnd(std::string_view s, std::size_t pos) {
  auto lead = static_cast<unsigned char>(s[pos]);
  std::size_t need = sequenceLength(lead);
  if (need == 0 || pos + need <= s.size()) return false;
  for (std::size_t k = pos + 1; k < s.size(); ++k) {
    auto c = static_cast<unsigned char>(s[k]);
    unsigned char lo = 0x80, hi = 0xBF;
    if (k == pos + 1) {  // the second byte is narrower after some leads
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    }
    if (c < lo || c > hi) return false;
  }
  return true;
}

namespace {

bool isC1(char32_t r) { return r >= 0x80 && r <= 0x9F; }

void appendReplacement(std::string& out) { AppendRune(out, kRuneError); }

// The bidirectional controls that reorder the text after them up to the end of
// the paragraph or their closing control.
bool reordersText(char32_t r) { return (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069); }

}  // namespace

bool IsBidiControl(char32_t r) {
  return r == 0x061C || r == 0x200E || r == 0x200F || (r >= 0x202A && r <= 0x202E) ||
         (r >= 0x2066 && r <= 0x2069);
}

// Consumes at least one byte of work at i and appends what it yields to out.
void ControlStripper::step(std::string_view work, std::size_t& i, std::string& out) {
  const auto b = static_cast<unsigned char>(work[i]);
  switch (state_) {
    case State::CR:
      state_ = State::Ground;
      if (b == '\n') {
        out.push_back('\n');
        ++i;
      }
      return;  // anything else: the CR is dropped and the byte read again in Ground

    case State::Esc:
      if (b == '[') {
        state_ = State::CSI;
      } else if (b == ']' || b == 'P' || b == 'X' || b == '^' || b == '_') {
        state_ = State::String;
        oscString_ = b == ']';
      } else if (b >= 0x20 && b <= 0x2F) {
        state_ = State::EscIntermediate;
      } else if (b >= 0x30 && b <= 0x7E) {
        state_ = State::Ground;  // a two-byte form such as ESC 7 or ESC c
      } else {
        // Not a sequence after all: the ESC goes, the byte is read again.
        state_ = State::Ground;
        return;
      }
      ++i;
      return;

    case State::EscIntermediate:
      if (b >= 0x20 && b <= 0x2F) {
        ++i;
      } else if (b >= 0x30 && b <= 0x7E) {
        state_ = State::Ground;
        ++i;
      } else {
        state_ = State::Ground;
      }
      return;

    case State::CSI:
      if (b >= 0x20 && b <= 0x3F) {  // parameter and intermediate bytes
        ++i;
      } else if (b >= 0x40 && b <= 0x7E) {
        state_ = State::Ground;
        ++i;
      } else {
        // A byte no CSI can hold ends it; the byte is read again on its own.
        state_ = State::Ground;
      }
      return;

    case State::String:
      if (b == kEsc) {
        state_ = State::StringEsc;
      } else if (b == kBel && oscString_) {
        state_ = State::Ground;
      }
      ++i;
      return;

    case State::StringEsc:
      if (b == '\\') {
        state_ = State::Ground;
        ++i;
      } else {
        // ESC inside a string sequence ends it and starts a new sequence.
        state_ = State::Esc;
      }
      return;

    case State::Ground:
      break;
  }

  if (b < 0x80) {
    ++i;
    if (b == kEsc) {
      state_ = State::Esc;
    } else if (b == '\r') {
      state_ = State::CR;
    } else if (b == '\n' || b == '\t' || (b >= 0x20 && b != 0x7F)) {
      out.push_back(static_cast<char>(b));
    }
    return;
  }
  if (CutCharacterAtEnd(work, i)) {
    held_.assign(work.substr(i));
    i = work.size();
    return;
  }
  DecodedRune d = DecodeRune(work, i);
  if (d.rune == kRuneError && d.width == 1) {
    appendReplacement(out);
  } else if (!isC1(d.rune) && !reordersText(d.rune)) {
    out.append(work.substr(i, d.width));
  }
  i += d.width;
}

std::string ControlStripper::Feed(std::string_view piece) {
  std::string out;
  out.reserve(piece.size());
  std::string joined;
  std::string_view work = piece;
  if (!held_.empty()) {
    joined = std::move(held_);
    held_.clear();
    joined.append(piece);
    work = joined;
  }
  std::size_t i = 0;
  while (i < work.size()) step(work, i, out);
  return out;
}

std::string ControlStripper::Finish() {
  std::string out;
  for (std::size_t k = 0; k < held_.size(); ++k) appendReplacement(out);
  held_.clear();
  state_ = State::Ground;
  oscString_ = false;
  return out;
}

std::string StripControls(std::string_view text) {
  ControlStripper s;
  std::string out = s.Feed(text);
  out += s.Finish();
  return out;
}

namespace {

// The visible form; with oneLine a line feed is escaped too and CR LF is not
// joined, so the result is a single line.
std::string showControls(std::string_view text, bool oneLine) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    if (!oneLine && b == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      out.push_back('\n');
      i += 2;
      continue;
    }
    if (b < 0x80 && ((b == '\n' && !oneLine) || b == '\t' || (b >= 0x20 && b != 0x7F))) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(text, i);
    std::string_view one = text.substr(i, d.width);
    bool bad = d.rune == kRuneError && d.width == 1;
    if (bad || b < 0x80 || isC1(d.rune) || IsBidiControl(d.rune)) {
      std::string q = Quote(one);  // "\x1b" with its quotes
      out.append(q, 1, q.size() - 2);
    } else {
      out.append(one);
    }
    i += d.width;
  }
  return out;
}

}  // namespace

std::string ShowControls(std::string_view text) { return showControls(text, false); }

std::string ShowLine(std::string_view text) { return showControls(text, true); }

std::string StripLine(std::string_view text) {
  std::string out = StripControls(text);
  std::erase(out, '\n');
  return out;
}

}  // namespace kest::display
