/*
 * Turns prose, verification output and errors into finished strings; nothing here prints or keeps
 * state between calls. Both renderVerify forms end in the same box code.
 */
#include "chat/render.h"

#include <algorithm>

#include "base/text.h"
#include "display/background.h"
#include "display/palette.h"
#include "display/sanitize.h"
#include "display/styles.h"
#include "markdown/render.h"
#include "verify/verify.h"

namespace kest::chat {

namespace {

// Counted in bytes after control sequences are stripped, not in characters or columns.
constexpr std::size_t kMaxVerifyBytes = 3000;

// Only line feeds go: a trailing space or carriage return stops the loop and stays.
std::string withoutTrailingLineFeeds(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::string renderMarkdown(std::string_view text, int width) {
  const std::string body = withoutTrailingLineFeeds(text);
  // Trimming serves the blank test alone; body keeps its leading spaces, because indentation has
  // meaning in Markdown.
  if (TrimSpace(body).empty()) return "";
  const int wrap = std::clamp(width - 4, 40, 100);
  auto rendered = markdown::Render(body, markdown::Options{wrap, display::TerminalBackground()});
  if (!rendered) return display::StripControls(body);
  return withoutTrailingLineFeeds(*rendered);
}

std::string renderVerify(bool passed, std::string_view text, int width) {
  const std::string heading = passed ? display::SuccessStyle.Render("✓ verification passed")
                                     : display::ErrorStyle.Render("✗ verification failed");
  // Stripping comes first, so a sequence after the last line feed can't shield it from trimming,
  // and the cut below can't leave half a sequence behind.
  std::string body = withoutTrailingLineFeeds(display::StripControls(text));
  if (body.size() > kMaxVerifyBytes) {
    body = std::string(CutToBytes(body, kMaxVerifyBytes));
    body += "\n…[truncated]";
  }
  // Width covers the text and its padding but not the frame, which adds two columns: a width of 30
  // gives 28 inside and 30 overall, and 300 gives 100 inside and 102 overall.
  const display::Style box = display::Style()
                                 .RoundedBorder()
                                 .BorderForeground(passed ? display::ColorSuccess : display::ColorDanger)
                                 .Padding(0, 1)
                                 .Width(std::min(width - 2, 100));
  return box.Render(heading + "\n" + display::DimStyle.Render(body));
}

std::string renderVerify(const verify::Result& result, int width) {
  return renderVerify(result.Passed, verify::Summary(result), width);
}

// The checks search the whole message in order and the first hit wins, so a text with both "401"
// and "429" reads as a rejected key. Searching also finds a cancellation that was wrapped in
// another message.
std::string friendlyError(const std::optional<Error>& err) {
  if (!err) return "";
  const std::string& text = err->message();
  if (text.find("401") != std::string::npos) return "The provider rejected your API key — check it with `kest config`.";
  if (text.find("429") != std::string::npos) return "Rate limited — wait a moment and try again.";
  if (text.find("context canceled") != std::string::npos) return "cancelled";
  return display::StripControls(text);
}

}  // namespace kest::chat
