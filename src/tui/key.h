// Keys as the terminal sends them, decoded from the bytes read from /dev/tty.
//
// The decoder is pure: bytes in, keys out, with state kept across reads so that a
// sequence split between two reads still decodes as one key. What it knows:
//   - UTF-8 text, one key per character; an ill-formed byte is U+FFFD.
//   - C0 bytes as Ctrl+letter ("ctrl+c"), except HT (Tab), CR (Enter), and BS and
//     DEL (both Backspace). LF is Ctrl+J, so Enter and Ctrl+J stay apart.
//   - Cursor and editing keys in their CSI and SS3 forms, with the xterm modifier
//     parameter (ESC [ 1 ; 5 A is Ctrl+Up), and F1–F12.
//   - ESC followed by a key in the same burst is Alt+key (ESC CR is Alt+Enter). An
//     ESC that ends a burst is Esc, but only once the caller says the burst is
//     over (Flush, after a few milliseconds without input).
//   - A bracketed paste (ESC [ 200 ~ … ESC [ 201 ~, markers possibly split across
//     reads) is one Paste key holding the text, CR LF and CR made LF. An end
//     marker does not end the paste at once: pasted text can carry end markers of
//     its own, and the terminal hands a long paste over in reads of at most 4,095
//     bytes, so what arrives after an end marker, in that read or in later ones, is
//     pasted text too (markers taken out) until the input has been quiet for longer
//     than a loaded terminal pauses inside a paste (Flush after the Paste wait). A
//     person's next key comes later still, and a CR sent too soon is a line feed
//     in the input, never a key that sends it. An end marker outside a paste
//     starts the same wait. So each call of Feed must be one read from the
//     terminal.
//   - A paste whose end marker never comes (lost to a stop or a dead terminal)
//     ends when the input has been quiet for longer than a stalled link holds a
//     paste back: what came is pasted, and later keys are keys again.
//   - The first bytes of a paste's start marker or of a mouse report that a
//     stalled link cut from their rest are given out once the burst is over (ESC
//     as Esc, ESC [ as Alt+[, anything longer dropped), so that Esc is not kept
//     waiting. Their rest, should it come within a stall's wait, completes them
//     all the same: a paste starts, a mouse report is dropped, and none of those
//     bytes is typed.
//   - Mouse reports in every form a terminal writes them (X10 ESC [ M and three
//     bytes, each a UTF-8 character in the extended form; SGR ESC [ < b;x;y M or
//     m; urxvt ESC [ b;x;y M), unknown sequences and terminal replies (OSC and DCS
//     strings, cursor position reports, focus events) are dropped whole and never
//     become typed text.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kest::tui {

enum class KeyCode {
  Rune,  // text holds one character
  Enter,
  Tab,
  Backspace,
  Delete,
  Insert,
  Esc,
  Up,
  Down,
  Left,
  Right,
  Home,
  End,
  PageUp,
  PageDown,
  F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
  Paste,  // text holds the pasted text
};

enum KeyMod : std::uint8_t { ModShift = 1, ModAlt = 2, ModCtrl = 4 };

struct Key {
  KeyCode code = KeyCode::Rune;
  std::string text;       // the character (Rune; for Ctrl+letter the lower-case letter) or the paste
  std::uint8_t mods = 0;  // KeyMod bits
  // When the program read it from the terminal (unset for keys made otherwise).
  std::chrono::steady_clock::time_point at{};

  bool operator==(const Key&) const = default;

  // "a", "A", "ctrl+c", "alt+enter", "ctrl+shift+up", "f5", "esc", "paste": the
  // modifiers in the order ctrl, alt, shift, then the key.
  std::string Name() const;
};

class KeyDecoder {
 public:
  // Decodes the bytes of one read, appending complete keys to out. Bytes that may
  // still be the start of a longer sequence are held for the next call.
  void Feed(std::string_view bytes, std::vector<Key>& out);

  // What the decoder waits for before the caller should call Flush.
  enum class Wait {
    None,   // nothing held: wait for input as long as it takes
    Burst,  // an ESC or a short sequence: the rest of its burst, a few ms
    Paste,  // the end of a paste: input to be quiet for longer than a terminal
            // pauses inside one
    Stall,  // a paste without its end marker, or the rest of a start given out:
            // as long as a stalled link holds bytes back
  };
  Wait Waiting() const;

  // How long the input must be quiet, for a wait other than None, before the
  // caller calls Flush.
  static std::chrono::milliseconds Duration(Wait wait);

  // The wait is over with no input: a held ESC becomes Esc (ESC [ is Alt+[, ESC O
  // is Alt+O), an unfinished sequence or terminal reply is dropped, a cut UTF-8
  // character is U+FFFD, and a paste is given out, whether its end marker came or
  // not.
  void Flush(std::vector<Key>& out);

  // The input has been quiet for this long: Flush each time the wait asked for
  // runs out within it, as a loop that polls with each Duration does.
  void Quiet(std::chrono::milliseconds quiet, std::vector<Key>& out);

  // Forgets everything held, a paste under way included: the input it came from
  // was dropped (a stop flushes what was not read yet).
  void Reset();

 private:
  void decode(bool atEnd, std::vector<Key>& out);
  void takePaste();
  void givePaste(std::vector<Key>& out);
  bool resume(bool atEnd);

  std::string buf_;    // bytes not decoded yet
  // How many bytes at the start of buf_ the last decode looked at without finding
  // the end of the sequence they start.
  std::size_t scanned_ = 0;
  bool pasting_ = false;
  // An end marker has come: every byte is pasted until Flush.
  bool closing_ = false;
  bool stray_ = false;  // ... and it came without a start marker
  std::string paste_;   // the paste so far
  // The first bytes of buf_ that a Flush gave out as the start of a paste marker
  // or a mouse report cut by a stall; the bytes after them may be its rest.
  std::size_t given_ = 0;
};

}  // namespace kest::tui
