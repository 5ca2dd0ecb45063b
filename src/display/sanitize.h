// Terminal-safe forms of text that comes from outside the program (model output,
// file contents, command output, recalled memory). Written to a terminal as it is,
// such text could move the cursor, retitle the window, set the clipboard or hide
// what follows; these forms make sure the terminal only ever sees printable text,
// line feeds and tabs.
//
// Strip form: the controls are removed.
//   - ESC sequences go whole: CSI (ESC [ … final byte), the string sequences OSC,
//     DCS, SOS, PM and APC up to BEL or ST (ESC \), and the short ESC forms
//     (ESC, intermediate bytes, one final byte). An unfinished sequence at the end
//     of the text goes too.
//   - Every other C0 control except LF and tab, DEL, and the C1 controls
//     (U+0080–U+009F) are removed.
//   - CR LF becomes LF; a CR on its own is removed.
//   - The bidirectional embeddings, overrides and isolates (U+202A–U+202E,
//     U+2066–U+2069) are removed: they reorder what follows them on screen, so
//     "admin\u202egnp.exe" would read as "adminexe.png". The marks (U+061C,
//     U+200E, U+200F) stay; they only nudge neutral characters.
//   - Each byte that is not well-formed UTF-8 becomes U+FFFD.
//
// Visible form: nothing is removed, the same controls and the bidirectional
// formatting characters are written the way Quote escapes them ("\x1b", "\r",
// "\u202e", "\x7f"), so a person sees exactly what the text holds. Everything
// else, the backslash included, is kept as it is (code stays readable). CR LF
// becomes LF here too; an ill-formed byte shows as "\xNN".
#pragma once

#include <string>
#include <string_view>

namespace kest::display {

// The strip form of a whole text.
std::string StripControls(std::string_view text);

// The strip form of a text that arrives in pieces (a stream of model deltas, lines
// of command output). An escape sequence, a CR LF pair or a UTF-8 character split
// between two pieces is handled as if the pieces had come as one text: what cannot
// be decided yet is held back until the next piece or Finish.
class ControlStripper {
 public:
  // The safe text of everything fed so far that has not been returned yet.
  std::string Feed(std::string_view piece);
  // Ends the stream: an unfinished escape sequence and a trailing CR are dropped,
  // an unfinished UTF-8 character becomes U+FFFD per byte. The stripper is then
  // ready for a new stream.
  std::string Finish();

 private:
  enum class State { Ground, CR, Esc, EscIntermediate, CSI, String, StringEsc };
  void step(std::string_view work, std::size_t& i, std::string& out);

  State state_ = State::Ground;
  bool oscString_ = false;  // the open string sequence is an OSC (BEL ends it too)
  std::string held_;        // the start of a UTF-8 character cut off by a piece's end
};

// The visible form.
std::string ShowControls(std::string_view text);

// The one-line forms, for a field shown on a single line (a model or engine
// name, a folder, a tool's name or summary): as the strip and the visible form,
// but a line feed or CR in the field cannot start a line of its own, which could
// pass for one of the program's (a forged "RESULT:" line). The strip form drops
// them; the visible form shows them as "\n" and "\r".
std::string StripLine(std::string_view text);
std::string ShowLine(std::string_view text);

// True when s[pos:] is the start of a well-formed UTF-8 character that the end of
// s cuts off, so that bytes still to come may complete it.
bool CutCharacterAtEnd(std::string_view s, std::size_t pos);

// True for the characters the visible form escapes besides the C0/C1 controls:
// U+061C, U+200E, U+200F, U+202A–U+202E, U+2066–U+2069.
bool IsBidiControl(char32_t r);

}  // namespace kest::display
