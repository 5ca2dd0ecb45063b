/*
 * Checks the exact text of the chat's rendered pieces with colour off, then the colour escapes of
 * the verification box with colour on. Colour is a global switch: the fixture turns it off before
 * each of its tests, while the colour test turns it on and off by itself.
 */
#include "chat/render.h"

#include <gtest/gtest.h>

#include <string>

#include "base/context.h"
#include "display/sanitize.h"
#include "display/style.h"
#include "display/width.h"
#include "verify/verify.h"

namespace kest::chat {
namespace {

class ChatRenderTest : public ::testing::Test {
 protected:
  void SetUp() override { display::SetColorEnabled(false); }
};

TEST_F(ChatRenderTest, FriendlyError) {
  struct Case {
    std::optional<Error> err;
    std::string want;
  };
  // The wrapped cancellation shows that a prefix such as "streaming" doesn't hide the cause. In
  // the last case the title sequence ends at \x07, so the "hi" after it survives while both
  // sequences vanish.
  const Case cases[] = {
      {std::nullopt, ""},
      {Error("anthropic: HTTP 401: invalid x-api-key"), "The provider rejected your API key — check it with `kest config`."},
      {Error("openai: status 429 Too Many Requests"), "Rate limited — wait a moment and try again."},
      {ContextCanceledError().Wrap("streaming"), "cancelled"},
      {Error("dial tcp: connection refused"), "dial tcp: connection refused"},
      {Error("server said \x1b]0;owned\x07hi\x1b[2J"), "server said hi"},
  };
  for (const Case& c : cases) EXPECT_EQ(friendlyError(c.err), c.want);
}

// At width 30 the frame and padding leave 26 columns for text. The step line needs 29, so it
// breaks before "./..." after 23, and its trailing line feeds add no empty rows.
TEST_F(ChatRenderTest, VerifyBox) {
  EXPECT_EQ(renderVerify(true, "[PASS] build — go build ./...\n\n", 30),
            "╭────────────────────────────╮\n"
            "│ ✓ verification passed      │\n"
            "│ [PASS] build — go build    │\n"
            "│ ./...                      │\n"
            "╰────────────────────────────╯");
  // At most 100 columns however wide the terminal.
  const std::string wide = renderVerify(false, "x", 300);
  // 100 columns inside the frame plus its two edges.
  EXPECT_EQ(display::CellWidth(wide), 102);
  EXPECT_NE(wide.find("✗ verification failed"), std::string::npos);
  // Over 3000 bytes: the first 3000 (never half a character) and the marker.
  std::string big = "é" + std::string(4998, 'y');  // 5000 bytes
  const std::string cut = renderVerify(false, big, 80);
  // Wrapping spreads the text over many rows, so its bytes are picked out and counted. Neither the
  // frame, the heading nor the marker contains a "y" or the two bytes of "é", which leaves 2 +
  // 2998 = 3000.
  std::string inner;
  for (char ch : cut) inner += (ch == 'y' || ch == '\xc3' || ch == '\xa9') ? std::string(1, ch) : "";
  EXPECT_EQ(inner.size(), 2u + 2998u);
  EXPECT_NE(cut.find("…[truncated]"), std::string::npos);
  // Control sequences from build output never reach the terminal.
  EXPECT_EQ(renderVerify(false, "\x1b[31merror\x1b[0m\r\n", 40).find('\x1b'), std::string::npos);
}

// Passed is set by hand because the heading follows that field and isn't worked out from Steps.
TEST_F(ChatRenderTest, VerifyResultUsesItsSummary) {
  verify::Result r;
  r.Passed = false;
  r.Steps.push_back({"build", "go build ./...", false, false, "main.go:3: undefined: x", {}});
  const std::string box = renderVerify(r, 80);
  EXPECT_NE(box.find("✗ verification failed"), std::string::npos);
  EXPECT_NE(box.find("undefined: x"), std::string::npos);
}

TEST_F(ChatRenderTest, Markdown) {
  EXPECT_EQ(renderMarkdown("\n\n", 80), "");
  EXPECT_EQ(renderMarkdown("  \n", 80), "");
  EXPECT_EQ(renderMarkdown("**hi** there\n\n\n", 80), "hi there");
  // Wrapped at the width less 4, but never below 40 or above 100.
  const std::string words = std::string(30, 'a') + " " + std::string(30, 'b') + " " + std::string(30, 'c');
  // Two of the 30-letter words need 61 columns and all three need 92. Width 20 is raised to a wrap
  // of 40, one word a line; 70 gives 66, room for two; 300 is lowered to 100, which holds all
  // three.
  EXPECT_EQ(renderMarkdown(words, 20), std::string(30, 'a') + "\n" + std::string(30, 'b') + "\n" + std::string(30, 'c'));
  EXPECT_EQ(renderMarkdown(words, 70), std::string(30, 'a') + " " + std::string(30, 'b') + "\n" + std::string(30, 'c'));
  EXPECT_EQ(renderMarkdown(words, 300), words);
}

// The box's colours: a green frame and heading when passed, a red frame and a bold
// red heading when not, the text dimmed.
TEST(ChatRenderColours, VerifyBox) {
  // Both boxes must be rendered while colour is on; the strings keep their escapes, so it can be
  // switched off again before the checks.
  display::SetColorEnabled(true);
  const std::string passed = renderVerify(true, "all good", 60);
  const std::string failed = renderVerify(false, "it broke", 60);
  display::SetColorEnabled(false);
  // 38;2;r;g;b sets a 24-bit text colour, a leading 1; adds bold, and 0 resets both.
  const std::string green = "\x1b[38;2;0;230;118m", red = "\x1b[38;2;255;82;82m",
                    boldRed = "\x1b[1;38;2;255;82;82m", dim = "\x1b[38;2;85;85;85m", reset = "\x1b[0m";
  struct Case {
    const std::string* box;
    std::string piece;
  };
  // Corners are matched without a reset, so these cases don't fix where the colour of an edge
  // ends; each side bar has to carry its own colour and reset.
  const Case cases[] = {
      {&passed, green + "╭"},
      {&passed, green + "│" + reset},
      {&passed, green + "✓ verification passed" + reset},
      {&passed, dim + "all good" + reset},
      {&failed, red + "╰"},
      {&failed, red + "│" + reset},
      {&failed, boldRed + "✗ verification failed" + reset},
      {&failed, dim + "it broke" + reset},
  };
  // ShowControls makes the escapes readable in a failure message instead of letting them colour
  // the test output.
  for (const Case& c : cases) EXPECT_NE(c.box->find(c.piece), std::string::npos) << display::ShowControls(c.piece);
}

}  // namespace
}  // namespace kest::chat
