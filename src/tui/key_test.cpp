#include "tui/key.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "display/sanitize.h"

namespace kest::tui {
namespace {

using namespace std::string_literals;

// The names of the keys, pastes shown with their text.
std::string names(const std::vector<Key>& keys) {
  std::string s;
  for (const Key& k : keys) {
    if (!s.empty()) s += " ";
    s += k.code == KeyCode::Paste ? "paste(" + display::ShowControls(k.text) + ")" : k.Name();
  }
  return s;
}

std::vector<Key> decode(const std::vector<std::string_view>& pieces) {
  KeyDecoder d;
  std::vector<Key> keys;
  for (auto p : pieces) d.Feed(p, keys);
  d.Flush(keys);
  return keys;
}

struct Case {
  std::string bytes;
  std::string want;
};

const Case kCases[] = {
    {"abc", "a b c"},
    {"Aé世😀", "A é 世 😀"},
    {"\xff" "a\xe4\xb8", "\uFFFD a \uFFFD \uFFFD"},  // bad and cut-off UTF-8
    {"\r", "enter"},
    {"\n", "ctrl+j"},
    {"\t", "tab"},
    {"\x7f\x08", "backspace backspace"},
    {"\x01\x03\x04\x0c\x16\x1a", "ctrl+a ctrl+c ctrl+d ctrl+l ctrl+v ctrl+z"},
    {"\x00\x1c\x1f"s, "ctrl+@ ctrl+\\ ctrl+_"},
    {"\x1b", "esc"},
    {"\x1b\r", "alt+enter"},
    {"\x1b" "a\x1b" "B\x1b\x7f", "alt+a alt+B alt+backspace"},
    {"\x1b\x1b", "alt+esc"},
    {"\x1b[A\x1b[B\x1b[C\x1b[D", "up down right left"},
    {"\x1bOA\x1bOH\x1bOF\x1bOP\x1bOM", "up home end f1 enter"},
    {"\x1b[1;5A\x1b[1;2D\x1b[1;3C\x1b[1;6B", "ctrl+up shift+left alt+right ctrl+shift+down"},
    {"\x1b[H\x1b[F\x1b[1~\x1b[4~\x1b[7~\x1b[8~", "home end home end home end"},
    {"\x1b[2~\x1b[3~\x1b[3;5~\x1b[5~\x1b[6~", "insert delete ctrl+delete pgup pgdown"},
    {"\x1b[15~\x1b[24~\x1b[1;2P", "f5 f12 shift+f1"},
    {"\x1b[Z", "shift+tab"},
    {"\x1b\x1b[A", "alt+up"},
    // Paste: one key, CR LF and CR made LF, controls kept for the widget to judge.
    {"\x1b[200~one\r\ntwo\rthree\nfour\x1b[201~", "paste(one\ntwo\nthree\nfour)"},
    {"\x1b[200~\x1b[A\x1b[201~", "paste(\\x1b[A)"},
    {"\x1b[200~\x1b[201~", "paste()"},
    // Replies and unknown sequences are dropped whole.
    {"a\x1b]11;rgb:ffff/ffff/ffff\x07" "b", "a b"},
    {"a\x1b]11;rgb:0/0/0\x1b\\b", "a b"},
    {"a\x1bP>|xterm(372)\x1b\\b", "a b"},
    {"a\x1b[12;40Rb", "a b"},        // cursor position report
    {"a\x1b[?1;2cb", "a b"},          // device attributes
    {"a\x1b[Ib\x1b[O", "a b"},        // focus in and out
    {"a\x1b[99~b", "a b"},
    // Mouse reports, whatever mode a program left on: X10 (a wheel, a click), its
    // UTF-8 extension for wide windows and raw bytes past 127, SGR and urxvt.
    {"a\x1b[MaA!b", "a b"},
    {"a\x1b[M !!\x1b[M#!!b", "a b"},
    {"a\x1b[M \xc4\x80\xdf\xbf" "b", "a b"},
    {"a\x1b[M\xff\xfe\xfd" "b", "a b"},
    {"a\x1b[<0;12;5Mb\x1b[<64;300;4m", "a b"},
    {"a\x1b[32;12;5Mb", "a b"},
    {"a\x1b[Ma", "a"},  // cut by the end of the input: dropped, not typed
    {"a\x1bO9b", "a b"},
    // ESC before bytes that start sequences, at the end of the burst.
    {"\x1b[", "alt+["},
    {"\x1bO", "alt+O"},
    {"\x1b]", "alt+]"},
    {"a\x1b[1;", "a"},                 // an unfinished sequence is never typed
    {"a\x1b]11;rgb:ff", "a"},
};

TEST(KeyDecoder, WholeAndSplitAtEveryOffset) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(display::ShowControls(c.bytes));
    EXPECT_EQ(names(decode({c.bytes})), c.want);
    for (std::size_t cut = 1; cut < c.bytes.size(); ++cut) {
      std::string_view b = c.bytes;
      EXPECT_EQ(names(decode({b.substr(0, cut), b.substr(cut)})), c.want) << "cut at " << cut;
    }
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < c.bytes.size(); ++i) bytes.push_back(std::string_view(c.bytes).substr(i, 1));
    EXPECT_EQ(names(decode(bytes)), c.want) << "byte by byte";
  }
}

// Sequences of megabytes arriving in many small reads: the same keys as one read
// gives, and each read looks only at its own bytes (scanning the held part again
// on every read made 4 MB take seconds).
TEST(KeyDecoder, LongSequencesInSmallReads) {
  const std::string reply = "11;rgb:" + std::string(4 << 20, 'f');
  std::string params;
  while (params.size() < (4u << 20)) params += "12;";
  const Case cases[] = {
      {"a\x1b]" + reply + "\x07" "b", "a b"},
      {"a\x1b]" + reply + "\x1b\\b", "a b"},
      {"a\x1bP" + reply + "\x1b\\b", "a b"},
      {"a\x1b[" + params + "Ab", "a b"},
      {"a\x1b\x1b[" + params + "Rb", "a b"},
      {"a\x1b]" + reply, "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(display::ShowControls(c.bytes.substr(0, 12)));
    EXPECT_EQ(names(decode({c.bytes})), c.want);
    // 61 bytes a read, so that an ST's two bytes are split at some read.
    std::vector<std::string_view> reads;
    for (std::size_t at = 0; at < c.bytes.size(); at += 61) reads.push_back(std::string_view(c.bytes).substr(at, 61));
    EXPECT_EQ(names(decode(reads)), c.want);
  }
}

// Between two reads: "<quiet>" stands for the input quiet for longer than any
// wait, "<120ms>" for that long a pause.
constexpr std::string_view kQuiet = "<quiet>";

std::vector<Key> decodeReads(const std::vector<std::string_view>& reads) {
  KeyDecoder d;
  std::vector<Key> keys;
  for (std::string_view r : reads) {
    if (r == kQuiet) {
      d.Quiet(std::chrono::hours(1), keys);
    } else if (r.starts_with("<") && r.ends_with("ms>")) {
      d.Quiet(std::chrono::milliseconds(std::stoi(std::string(r.substr(1)))), keys);
    } else {
      d.Feed(r, keys);
    }
  }
  d.Quiet(std::chrono::hours(1), keys);
  EXPECT_EQ(d.Waiting(), KeyDecoder::Wait::None);
  return keys;
}

struct ReadsCase {
  std::vector<std::string_view> reads;
  std::string want;
};

void expectReads(const std::vector<ReadsCase>& cases) {
  for (const ReadsCase& c : cases) {
    std::string trace;
    for (std::string_view r : c.reads) trace += display::ShowControls(r) + " | ";
    SCOPED_TRACE(trace);
    EXPECT_EQ(names(decodeReads(c.reads)), c.want);
  }
}

// A paste goes on after an end marker until the input has been quiet: what
// follows the marker, in its read or in the next ones, is pasted text (a CR there
// is a line feed, never Enter), end markers taken out; what comes after a quiet
// moment is typed.
TEST(KeyDecoder, PasteGoesOnUntilTheInputIsQuiet) {
  expectReads({
      // Pasted text that carries an end marker of its own, and the terminal's.
      {{"\x1b[200~harmless\x1b[201~/sh touch pwned\r\x1b[201~"}, "paste(harmless/sh touch pwned\n)"},
      {{"\x1b[200~harmless\x1b[201~/sh touch pwned\r"}, "paste(harmless/sh touch pwned\n)"},
      {{"\x1b[200~a\x1b[201~\x1b[201~\x1b[201~b\r\n"}, "paste(ab\n)"},
      // The rest in the next reads, the marker where the terminal cut it.
      {{"\x1b[200~harmless\x1b[201~", "\r"}, "paste(harmless\n)"},
      {{"\x1b[200~harmless\x1b[201~", "/sh x", "\r\x1b[201~"}, "paste(harmless/sh x\n)"},
      {{"\x1b[200~harmless\x1b[2", "01~/sh x\r"}, "paste(harmless/sh x\n)"},
      {{"\x1b[200~a\x1b[201~b\x1b[20", "1~\rc\x1b", "[201~\r"}, "paste(ab\nc\n)"},
      {{"\x1b[200~harm", "less\x1b[201~\rx"}, "paste(harmless\nx)"},
      // CR LF cut between reads is one line feed.
      {{"\x1b[200~a\x1b[201~b\r", "\nc"}, "paste(ab\nc)"},
      // Sequences after the marker are text for the widget to judge, not keys.
      {{"\x1b[200~a\x1b[201~\x1b[A\x03\x1b[200~b\x1b"}, "paste(a\\x1b[A\\x03\\x1b[200~b\\x1b)"},
      {{"\x1b[200~a\x1b[201~", "\x1a\x1b"}, "paste(a\\x1a\\x1b)"},
      // Keys before the paste stay keys.
      {{"ab\x1b[200~c\x1b[201~\r"}, "a b paste(c\n)"},
      // After a quiet moment keys are typed again, from the read's start.
      {{"\x1b[200~c\x1b[201~", kQuiet, "\r"}, "paste(c) enter"},
      {{"\x1b[200~one\r\ntwo\x1b[201~", kQuiet, "x"}, "paste(one\ntwo) x"},
      {{"\x1b[200~x\x1b[201~", kQuiet, "\x1b]\x07" "b\x1b[1;5A"}, "paste(x) b ctrl+up"},
      {{"\x1b[200~a\x1b[201~", "b", kQuiet, "\r"}, "paste(ab) enter"},
      // A paste's start marker cut by the end of a read.
      {{"x\x1b[2", "00~y\r\x1b[201~", kQuiet, "\r"}, "x paste(y\n) enter"},
      // An end marker without a start (the rest of a paste after a pause): what
      // follows it is pasted too.
      {{"x\x1b[201~\ry"}, "x paste(\ny)"},
      {{"x\x1b[201~", "\r", kQuiet, "\r"}, "x paste(\n) enter"},
      {{"x\x1b[201~", kQuiet, "\r"}, "x enter"},
      // A terminal that pauses inside a paste, right after a marker its text
      // carries, as a loaded machine or a slow link makes it: the rest is pasted.
      {{"\x1b[200~harmless\x1b[201~", "<50ms>", "\x15/sh touch X\r\x1b[201~"}, "paste(harmless\\x15/sh touch X\n)"},
      {{"\x1b[200~harmless\x1b[201~", "<120ms>", "\x15/sh touch X\r\x1b[201~"}, "paste(harmless\\x15/sh touch X\n)"},
      {{"\x1b[200~a\x1b[201~", "<150ms>", "b\x1b[201~", "<150ms>", "\r"}, "paste(ab\n)"},
      {{"x\x1b[201~", "<120ms>", "\r"}, "x paste(\n)"},
      // A person's Enter comes later and sends.
      {{"\x1b[200~a\x1b[201~", "<250ms>", "\r"}, "paste(a) enter"},
      // At the paste's wait: still pasted up to it, typed just past it.
      {{"\x1b[200~a\x1b[201~", "<199ms>", "\r"}, "paste(a\n)"},
      {{"\x1b[200~a\x1b[201~", "<200ms>", "\r"}, "paste(a\n)"},
      {{"\x1b[200~a\x1b[201~", "<201ms>", "\r"}, "paste(a) enter"},
  });
}

// A paste whose end marker never comes ends once the input has been quiet for
// longer than a stalled link holds a paste back: its text is pasted, and what
// comes after is typed. Shorter pauses do not end it.
TEST(KeyDecoder, PasteWithoutEndMarkerEnds) {
  expectReads({
      {{"\x1b[200~abc\r", kQuiet, "\r"}, "paste(abc\n) enter"},
      {{"\x1b[200~abc", "<900ms>", "\rdef\x1b[201~", kQuiet, "x"}, "paste(abc\ndef) x"},
      {{"\x1b[200~abc\x1b[20", kQuiet, "x\r"}, "paste(abc\\x1b[20) x enter"},
      {{"\x1b[200~", kQuiet, "\x03"}, "paste() ctrl+c"},
      // At a stall's wait: the paste goes on up to it and ends just past it.
      {{"\x1b[200~a", "<999ms>", "b\x1b[201~", kQuiet, "x"}, "paste(ab) x"},
      {{"\x1b[200~a", "<1000ms>", "b\x1b[201~", kQuiet, "x"}, "paste(ab) x"},
      {{"\x1b[200~a", "<1001ms>", "b", kQuiet, "x"}, "paste(a) b x"},
  });
}

// A stop drops the input not read yet, and the decoder forgets what it holds of
// it: a paste cut by the stop, its end marker lost, takes no later key.
TEST(KeyDecoder, ResetForgetsWhatItHolds) {
  const std::string_view held[] = {
      "\x1b[200~abc", "\x1b[200~a\x1b[201~b", "x\x1b[201~", "\x1b", "\x1b[20", "\x1b[M", "\x1b[<0;1",
  };
  for (std::string_view h : held) {
    SCOPED_TRACE(display::ShowControls(h));
    for (bool stalled : {false, true}) {
      KeyDecoder d;
      std::vector<Key> keys;
      d.Feed(h, keys);
      if (stalled) d.Quiet(std::chrono::milliseconds(15), keys);
      keys.clear();
      d.Reset();
      EXPECT_EQ(d.Waiting(), KeyDecoder::Wait::None);
      d.Feed("[200~y\r", keys);
      d.Quiet(std::chrono::hours(1), keys);
      EXPECT_EQ(names(keys), "[ 2 0 0 ~ y enter");
    }
  }
}

// A link that stalls inside a paste's start marker: the first bytes are given out
// when their burst ends (Esc is not kept waiting), and their rest, when it comes
// within a stall's wait, still starts the paste; none of its bytes is a key.
TEST(KeyDecoder, PasteStartCutByAStall) {
  expectReads({
      {{"\x1b", "<15ms>", "[200~a\rb\x1b[201~"}, "esc paste(a\nb)"},
      {{"\x1b", "<60ms>", "[200~a\rb\x1b[201~"}, "esc paste(a\nb)"},
      {{"\x1b", "<900ms>", "[2", "<60ms>", "00~a\r\x1b[201~"}, "esc paste(a\n)"},
      {{"\x1b[", "<15ms>", "200~a\r\x1b[201~"}, "alt+[ paste(a\n)"},
      {{"\x1b[", "<60ms>", "200~a\r\x1b[201~"}, "alt+[ paste(a\n)"},
      {{"\x1b[2", "<60ms>", "00~a\r\x1b[201~"}, "paste(a\n)"},
      {{"\x1b[20", "<60ms>", "0~a\r\x1b[201~"}, "paste(a\n)"},
      {{"\x1b[200", "<60ms>", "~a\r\x1b[201~"}, "paste(a\n)"},
      {{"\x1b[2", "<300ms>", "00~a\r\x1b[201~"}, "paste(a\n)"},
      {{"x\x1b", "<15ms>", "[200~", "<15ms>", "a\r\x1b[201~"}, "x esc paste(a\n)"},
      // Anything else after a lone Esc or Alt+[ is typed as before, a paste or
      // another key included.
      {{"\x1b", "<15ms>", "a"}, "esc a"},
      {{"\x1b", "<15ms>", "[A"}, "esc [ A"},
      {{"\x1b", "<15ms>", "\x1b[A"}, "esc up"},
      {{"\x1b", "<15ms>", "["}, "esc ["},
      {{"\x1b", "<15ms>", "\x1b[200~x\x1b[201~"}, "esc paste(x)"},
      {{"\x1b[", "<15ms>", "2x"}, "alt+[ 2 x"},
      // Past a stall's wait, the bytes are typed.
      {{"\x1b", "<1500ms>", "[200~a"}, "esc [ 2 0 0 ~ a"},
      // Around the burst's wait, and the stall's, which starts when the burst's
      // is over (10 ms in).
      {{"\x1b", "<9ms>", "[200~a\x1b[201~"}, "paste(a)"},
      {{"\x1b", "<11ms>", "[200~a\x1b[201~"}, "esc paste(a)"},
      {{"\x1b", "<1009ms>", "[200~a\x1b[201~"}, "esc paste(a)"},
      {{"\x1b", "<1010ms>", "[200~a\x1b[201~"}, "esc paste(a)"},
      {{"\x1b", "<1011ms>", "[200~a"}, "esc [ 2 0 0 ~ a"},
  });
}

// The same for a mouse report: its rest after a stall is dropped with it.
TEST(KeyDecoder, MouseReportCutByAStall) {
  expectReads({
      {{"\x1b", "<15ms>", "[MaA!x"}, "esc x"},
      {{"\x1b[", "<15ms>", "MaA!x"}, "alt+[ x"},
      {{"\x1b[M", "<15ms>", "aA!x"}, "x"},
      {{"\x1b[M", "<15ms>", "a", "<15ms>", "A!x"}, "x"},
      {{"\x1b[Ma", "<15ms>", "A", "<15ms>", "!x"}, "x"},
      {{"\x1b[<0;12", "<15ms>", ";5Mx"}, "x"},
      {{"\x1b[32;12", "<15ms>", ";5Mx"}, "x"},
  });
}

// The terminal hands pasted text over in reads of at most 4,095 bytes. However
// they fall, a paste that carries end markers of its own (a CR after each, to
// send a line and answer a question) gives one paste and not a single key.
TEST(KeyDecoder, PasteCutIntoReadsAtEveryOffset) {
  std::string body = "/sh touch X #" + std::string(3870, 'A');
  std::string sprayed = body;
  std::string want = body;
  for (int i = 0; i < 60; ++i) {
    sprayed += "\x1b[201~\r";
    want += "\n";
  }
  const std::string bytes = "\x1b[200~" + sprayed + "\x1b[201~";
  for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
    // The first read ends at cut, the others are as long as the terminal allows.
    std::vector<std::string_view> reads{std::string_view(bytes).substr(0, cut)};
    for (std::size_t at = cut; at < bytes.size(); at += 4095) reads.push_back(std::string_view(bytes).substr(at, 4095));
    const std::vector<Key> keys = decodeReads(reads);
    ASSERT_EQ(keys.size(), 1u) << "first read " << cut << ": " << names(keys);
    EXPECT_EQ(keys[0].code, KeyCode::Paste);
    EXPECT_EQ(keys[0].text, want);
  }
}

TEST(KeyDecoder, EscWaitsForTheBurstToEnd) {
  KeyDecoder d;
  std::vector<Key> keys;
  d.Feed("x\x1b", keys);
  EXPECT_EQ(names(keys), "x");
  EXPECT_EQ(d.Waiting(), KeyDecoder::Wait::Burst);
  d.Quiet(std::chrono::milliseconds(15), keys);
  EXPECT_EQ(names(keys), "x esc");
  // The rest of a paste's start marker may still come from a stalled link.
  EXPECT_EQ(d.Waiting(), KeyDecoder::Wait::Stall);
  d.Flush(keys);
  EXPECT_EQ(d.Waiting(), KeyDecoder::Wait::None);
  // Two bursts: Esc, then a key, not Alt+key.
  keys.clear();
  d.Feed("\x1b", keys);
  d.Flush(keys);
  d.Feed("a", keys);
  EXPECT_EQ(names(keys), "esc a");
  EXPECT_EQ(d.Waiting(), KeyDecoder::Wait::None);
}

TEST(KeyDecoder, PasteIsNotEndedByAPause) {
  KeyDecoder d;
  std::vector<Key> keys;
  d.Feed("\x1b[200~first half ", keys);
  EXPECT_EQ(d.Waiting(), KeyDecoder::Wait::Stall);
  d.Quiet(std::chrono::milliseconds(500), keys);  // a slow paste: the pause does not end it
  d.Feed("second half\x1b[20", keys);
  d.Quiet(std::chrono::milliseconds(500), keys);
  EXPECT_TRUE(keys.empty());
  d.Feed("1~", keys);
  EXPECT_TRUE(keys.empty());
  EXPECT_EQ(d.Waiting(), KeyDecoder::Wait::Paste);
  d.Quiet(std::chrono::milliseconds(150), keys);
  EXPECT_TRUE(keys.empty());
  d.Quiet(std::chrono::milliseconds(250), keys);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].code, KeyCode::Paste);
  EXPECT_EQ(keys[0].text, "first half second half");
  // A start marker cut by a read waits as long as a paste's rest; a lone ESC or
  // ESC [ only for its burst.
  const std::pair<std::string_view, KeyDecoder::Wait> cut[] = {
      {"x\x1b[2", KeyDecoder::Wait::Paste}, {"x\x1b[200", KeyDecoder::Wait::Paste}, {"x\x1b[", KeyDecoder::Wait::Burst},
      {"x\x1b", KeyDecoder::Wait::Burst},   {"x\x1b[1", KeyDecoder::Wait::Burst},
  };
  for (const auto& [held, wait] : cut) {
    KeyDecoder e;
    e.Feed(held, keys);
    EXPECT_EQ(e.Waiting(), wait) << display::ShowControls(held);
  }
}

TEST(KeyDecoder, LargePasteInPieces) {
  std::string body;
  for (int i = 0; i < 20000; ++i) body += "line " + std::to_string(i) + "\r\n";
  const std::string bytes = "\x1b[200~" + body + "\x1b[201~";
  KeyDecoder d;
  std::vector<Key> keys;
  for (std::size_t at = 0; at < bytes.size(); at += 4093) d.Feed(std::string_view(bytes).substr(at, 4093), keys);
  d.Flush(keys);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].text.size(), body.size() - 20000);
}

}  // namespace
}  // namespace kest::tui
