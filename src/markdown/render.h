// Markdown for the terminal: a model's reply rendered as styled text that wraps
// at a given width, with headings, emphasis, lists, block quotes, tables and
// highlighted code.
//
// Parsing is libcmark-gfm with the table, strikethrough and autolink extensions.
// Everything taken from the text passes the strip form of display/sanitize.h, so
// the only escape sequences in the result are the renderer's own (and none at all
// when colour output is off).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "display/background.h"

namespace kest::markdown {

struct Options {
  int width = 80;  // cells per line for wrapped text (at least 10 is used)
  display::Background background = display::Background::Dark;
};

// The rendered text; its lines end with a line feed, blocks are separated by one
// empty line. Fails only when the parser cannot be created.
Result<std::string> Render(std::string_view markdown, const Options& options);

}  // namespace kest::markdown
