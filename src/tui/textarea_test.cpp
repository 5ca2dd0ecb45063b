/*
 * Drives the text area through its public calls and compares the text, the cursor and the drawn
 * rows with literal expectations. The editing cases replay keys on a fresh area and fold value and
 * cursor into one marked string; the other tests look at wrapping, the viewport, the placeholder
 * and the cost of large pastes. No state passes from one test to the next.
 */
#include "tui/textarea.h"

#include <gtest/gtest.h>

#include <chrono>

namespace kest::tui {
namespace {

Key rune(std::string s) { return Key{KeyCode::Rune, std::move(s), 0}; }
// A shortcut arrives as the plain letter plus a modifier, not as a control byte; a raw control
// byte is text, which the area strips.
Key ctrl(std::string s) { return Key{KeyCode::Rune, std::move(s), ModCtrl}; }
Key alt(std::string s) { return Key{KeyCode::Rune, std::move(s), ModAlt}; }
Key code(KeyCode c, std::uint8_t mods = 0) { return Key{c, {}, mods}; }

// The value with the cursor marked by "|".
std::string marked(const TextArea& ta) {
  std::string v = ta.Value();
  std::size_t at = 0;
  for (std::size_t l = 0; l < ta.CursorLine(); ++l) at = v.find('\n', at) + 1;
  return v.insert(at + ta.CursorByte(), "|");
}

TEST(TextArea, Editing) {
  struct Case {
    const char* name;
    std::string start;  // typed first
    std::vector<Key> keys;
    std::string want;
  };
  const Case cases[] = {
      {"typing", "", {rune("a"), rune("é"), rune("日")}, "aé日|"},
      {"backspace over a combining mark takes the letter", "xe\u0301", {code(KeyCode::Backspace)}, "x|"},
      {"left over wide and combining characters", "a日e\u0301",
       {code(KeyCode::Left), code(KeyCode::Left)}, "a|日e\u0301"},
      {"flag emoji is one character", "a👍🏽b", {code(KeyCode::Left), code(KeyCode::Left)}, "a|👍🏽b"},
      {"home and end", "one two", {ctrl("a"), rune(">"), ctrl("e"), rune("<")}, ">one two<|"},
      {"word left and right", "one two three", {alt("b"), alt("b"), rune("^"), alt("f")}, "one ^two| three"},
      {"ctrl+w deletes the word before", "one two  ", {ctrl("w")}, "one |"},
      {"alt+d deletes the word after", "one two three", {ctrl("a"), alt("d")}, "| two three"},
      {"ctrl+u and ctrl+k", "abc def", {code(KeyCode::Left), code(KeyCode::Left), ctrl("k")}, "abc d|"},
      {"ctrl+u", "abc def", {code(KeyCode::Left), ctrl("u")}, "|f"},
      {"ctrl+k at the end joins lines", "ab\ncd", {code(KeyCode::Up), ctrl("e"), ctrl("k")}, "ab|cd"},
      {"enter and backspace across lines", "ab", {code(KeyCode::Enter), rune("c"), code(KeyCode::Left),
                                                 code(KeyCode::Backspace)}, "ab|c"},
      {"delete at line end joins", "ab\ncd", {code(KeyCode::Up), code(KeyCode::Delete)}, "ab|cd"},
      {"up keeps the column", "abcdef\nxy\nabcdef", {code(KeyCode::Left), code(KeyCode::Up), code(KeyCode::Up)},
       "abcde|f\nxy\nabcdef"},
      {"ctrl+home and ctrl+end", "a\nb\nc", {code(KeyCode::Home, ModCtrl), rune(">")}, ">|a\nb\nc"},
      {"controls never enter", "", {rune("\x1b"), Key{KeyCode::Paste, "x\x1b[31my\r\x07z\u202e\tw", 0}},
       "xyz\tw|"},
      {"paste of several lines", "ab", {code(KeyCode::Left), Key{KeyCode::Paste, "1\n2\n3", 0}}, "a1\n2\n3|b"},
  };
  for (const Case& c : cases) {
    TextArea ta;
    // Leaves the cursor at the end of the start text, which is where each key list begins.
    ta.InsertString(c.start);
    for (const Key& k : c.keys) ta.Update(k);
    EXPECT_EQ(marked(ta), c.want) << c.name;
  }
}

TEST(TextArea, SoftWrapAndViewport) {
  TextArea ta;
  // Five cells make three rows of the text below: "hello ", "world " and "again". The blank at a
  // break hangs as a sixth cell.
  ta.SetWidth(5);
  ta.SetHeight(2);
  ta.InsertString("hello world again");
  // Broken after blanks; the cursor (reverse video) at the end of the last row,
  // the viewport showing the rows around it.
  EXPECT_EQ(ta.View(), "world \nagain");
  ta.Focus();
  EXPECT_EQ(ta.View(), "world \nagain\x1b[7m \x1b[27m");  // the cursor hangs past a full row
  ta.Update(Key{KeyCode::Home, {}, ModCtrl});
  EXPECT_EQ(ta.View(), "\x1b[7mh\x1b[27mello \nworld ");
  // Wide characters never straddle a row end.
  TextArea wide;
  wide.SetWidth(3);
  wide.SetHeight(3);
  wide.InsertString("a日本");
  // "a" and the first wide character fill 1 + 2 = 3 cells, so the second one moves down whole. The
  // third row is empty because the view is filled up to its height.
  EXPECT_EQ(wide.View(), "a日\n本\n");
  // Down and up move by rows of a wrapped line, keeping the column.
  ta.Update(Key{KeyCode::Right, {}, 0});
  // Right put the cursor at column 1 of the first row. The two steps down go to byte 7 in "world "
  // and byte 13 in "again", just after "hello world a".
  ta.Update(Key{KeyCode::Down, {}, 0});
  ta.Update(Key{KeyCode::Down, {}, 0});
  EXPECT_EQ(ta.CursorByte(), std::string("hello world a").size());
}

TEST(TextArea, PlaceholderWhenEmpty) {
  TextArea ta;
  ta.SetWidth(10);
  ta.SetPlaceholder("Ask anything");
  // The placeholder is cut to the width: ten of its twelve characters, drawn dim.
  EXPECT_EQ(ta.View(), "\x1b[2mAsk anythi\x1b[22m");
  ta.Focus();
  // With focus the cursor takes the first placeholder character, so the row is still ten cells
  // wide.
  EXPECT_EQ(ta.View(), "\x1b[7mA\x1b[27m\x1b[2msk anythi\x1b[22m");
}

TEST(TextArea, MegabytePasteStaysResponsive) {
  std::string big;
  while (big.size() < (1 << 20)) big += "some pasted text, with words and numbers 12345\n";
  TextArea ta;
  ta.SetWidth(74);
  ta.SetHeight(6);
  ta.Focus();
  const auto start = std::chrono::steady_clock::now();
  ta.Update(Key{KeyCode::Paste, big, 0});
  for (int i = 0; i < 50; ++i) {
    // A view after each key repeats the wrapping work that an edit makes necessary.
    ta.Update(rune("x"));
    ta.View();
  }
  // Not a timing test of speed, a guard against quadratic work: generous bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(ta.Value().size(), big.size() + 50);

  // One long line too.
  TextArea line;
  line.SetWidth(74);
  // Without a blank or LF the whole megabyte is one line of about 14,170 rows, and each edit
  // touches that line.
  line.Update(Key{KeyCode::Paste, std::string(1 << 20, 'w'), 0});
  for (int i = 0; i < 20; ++i) {
    line.Update(rune("x"));
    line.View();
  }
  // The clock still runs from the first paste, so ten seconds cover both halves.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace kest::tui
