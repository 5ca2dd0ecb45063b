#include "display/sanitize.h"

#include <gtest/gtest.h>

#include <string>

namespace kest::display {
namespace {

using namespace std::string_literals;

struct Case {
  std::string in;
  std::string strip;    // StripControls
  std::string visible;  // ShowControls
};

const Case kCases[] = {
    {"plain text\twith tab\n", "plain text\twith tab\n", "plain text\twith tab\n"},
    {"héllo 世界 e\u0301", "héllo 世界 e\u0301", "héllo 世界 e\u0301"},
    {"\x1b[31mred\x1b[0m", "red", "\\x1b[31mred\\x1b[0m"},
    {"\x1b[?2004h\x1b[1;5Hx", "x", "\\x1b[?2004h\\x1b[1;5Hx"},
    // OSC up to BEL, OSC and DCS up to ST: a window title, a clipboard write.
    {"a\x1b]0;title\x07" "b", "ab", "a\\x1b]0;title\\ab"},
    {"a\x1b]52;c;aGk=\x1b\\b", "ab", "a\\x1b]52;c;aGk=\\x1b\\b"},
    {"a\x1bP1$r0m\x1b\\b", "ab", "a\\x1bP1$r0m\\x1b\\b"},
    // A DCS is not ended by BEL; an ESC inside a string starts a new sequence.
    {"a\x1bPq\x07still\x1b\\b", "ab", "a\\x1bPq\\astill\\x1b\\b"},
    {"a\x1b]0;t\x1b[1mb", "ab", "a\\x1b]0;t\\x1b[1mb"},
    // Short ESC forms: ESC c, ESC 7, a charset designation ESC ( B.
    {"\x1b" "c\x1b" "7\x1b(Bok", "ok", "\\x1b" "c\\x1b" "7\\x1b(Bok"},
    // An unfinished sequence at the end goes whole.
    {"ok\x1b[12", "ok", "ok\\x1b[12"},
    {"ok\x1b]0;never ended", "ok", "ok\\x1b]0;never ended"},
    {"ok\x1b", "ok", "ok\\x1b"},
    // A CSI cut short by a byte it cannot hold: the byte stays.
    {"\x1b[1é", "é", "\\x1b[1é"},
    // C0 controls but LF and tab, DEL, C1 (here CSI U+009B) are removed or shown.
    {"a\x00" "b\x08" "c\x7f" "d\u009b" "31me"s, "abcd31me", "a\\x00b\\bc\\x7fd\\u009b31me"},
    {"bell\x07!", "bell!", "bell\\a!"},
    // CR LF is a line end; a lone CR (which would overwrite the line) is not.
    {"one\r\ntwo\rthree\r", "one\ntwothree", "one\ntwo\\rthree\\r"},
    // Bad UTF-8: a stray continuation, an overlong form, a truncated character.
    {"a\x80" "b\xc0\xaf" "c\xe2\x82", "a\uFFFDb\uFFFD\uFFFDc\uFFFD\uFFFD", "a\\x80b\\xc0\\xafc\\xe2\\x82"},
    // The controls that reorder text (embeddings, overrides, isolates, each end of
    // both ranges) are dropped by the strip form; the marks stay. The visible form
    // shows them all.
    {"admin\u202egnp.exe", "admingnp.exe", "admin\\u202egnp.exe"},
    {"a\u202ab\u202bc\u202cd\u202de", "abcde", "a\\u202ab\\u202bc\\u202cd\\u202de"},
    {"a\u2066b\u2067c\u2068d\u2069e", "abcde", "a\\u2066b\\u2067c\\u2068d\\u2069e"},
    {"x\u202eevil\u2066y\u200f\u200e\u061c", "xevily\u200f\u200e\u061c", "x\\u202eevil\\u2066y\\u200f\\u200e\\u061c"},
    // Neighbours of the ranges are ordinary text.
    {"\u2029\u202f\u2065\u206a", "\u2029\u202f\u2065\u206a", "\u2029\u202f\u2065\u206a"},
};

TEST(Sanitize, WholeTexts) {
  for (const Case& c : kCases) {
    EXPECT_EQ(StripControls(c.in), c.strip) << ShowControls(c.in);
    EXPECT_EQ(ShowControls(c.in), c.visible) << ShowControls(c.in);
  }
}

// The streaming form gives the same text however the input is cut, a sequence,
// a CR LF or a character split between pieces included.
TEST(Sanitize, StreamingSplitAtEveryOffset) {
  for (const Case& c : kCases) {
    for (std::size_t cut = 0; cut <= c.in.size(); ++cut) {
      ControlStripper s;
      std::string got = s.Feed(c.in.substr(0, cut));
      got += s.Feed(c.in.substr(cut));
      got += s.Finish();
      EXPECT_EQ(got, c.strip) << ShowControls(c.in) << " cut at " << cut;
    }
    // One byte at a time.
    ControlStripper s;
    std::string got;
    for (char ch : c.in) got += s.Feed(std::string_view(&ch, 1));
    got += s.Finish();
    EXPECT_EQ(got, c.strip) << ShowControls(c.in) << " byte by byte";
  }
}

TEST(Sanitize, StreamingHoldsBackOnlyWhatIsUndecided) {
  ControlStripper s;
  EXPECT_EQ(s.Feed("abc\xe4\xb8"), "abc");  // half of 世
  EXPECT_EQ(s.Feed("\x96 def\x1b]0;"), "世 def");
  EXPECT_EQ(s.Feed("title"), "");
  EXPECT_EQ(s.Feed("\x07" "ghi\r"), "ghi");
  EXPECT_EQ(s.Feed("\njkl"), "\njkl");
  EXPECT_EQ(s.Finish(), "");
  // Finish resets: an open sequence of one stream does not swallow the next.
  EXPECT_EQ(s.Feed("\x1b]0;open"), "");
  EXPECT_EQ(s.Finish(), "");
  EXPECT_EQ(s.Feed("fresh"), "fresh");
}

// The one-line forms: whatever a field holds, it stays on its line.
TEST(Sanitize, OneLineForms) {
  struct LineCase {
    std::string in;
    std::string strip;    // StripLine
    std::string visible;  // ShowLine
  };
  const LineCase cases[] = {
      {"claude-sonnet", "claude-sonnet", "claude-sonnet"},
      {"x\r\nRESULT: VERIFIED OK", "xRESULT: VERIFIED OK", "x\\r\\nRESULT: VERIFIED OK"},
      {"a\nb\rc\n", "abc", "a\\nb\\rc\\n"},
      {"tab\tkept", "tab\tkept", "tab\tkept"},
      {"ev\x1b]2;title\x07il\u202e.txt", "evil.txt", "ev\\x1b]2;title\\ail\\u202e.txt"},
  };
  for (const LineCase& c : cases) {
    EXPECT_EQ(StripLine(c.in), c.strip) << ShowControls(c.in);
    EXPECT_EQ(ShowLine(c.in), c.visible) << ShowControls(c.in);
  }
}

TEST(Sanitize, OutputHoldsNoControls) {
  // Every byte value, in every two-byte combination, after a harmless prefix: the
  // strip form never lets an ESC, a C0 control other than LF/tab, or C1 through.
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      std::string in = "x";
      in.push_back(static_cast<char>(a));
      in.push_back(static_cast<char>(b));
      in += "\x1b";
      std::string out = StripControls(in);
      for (std::size_t i = 0; i < out.size(); ++i) {
        auto ch = static_cast<unsigned char>(out[i]);
        ASSERT_FALSE(ch < 0x20 && ch != '\n' && ch != '\t') << ShowControls(in);
        ASSERT_NE(ch, 0x7f) << ShowControls(in);
        if (ch == 0xc2 && i + 1 < out.size()) {
          auto next = static_cast<unsigned char>(out[i + 1]);
          ASSERT_FALSE(next >= 0x80 && next <= 0x9f) << ShowControls(in);
        }
      }
    }
  }
}

}  // namespace
}  // namespace kest::display
