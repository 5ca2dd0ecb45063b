// Syntax highlighting of fenced code for the terminal, through libsource-highlight.
// One highlighter per colour theme is built on first use and reused for every
// block (building one reads its data files); calls are serialised.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "display/background.h"

namespace kest::markdown {

// Blocks larger than this are shown plain: highlighting is for reading, and the
// highlighter's regular expressions can be slow on large inputs.
inline constexpr std::size_t kMaxHighlightBytes = 64 * 1024;

// The code with terminal colour sequences, or nothing when the language is empty
// or unknown, the code is too large, or the highlighter fails in any way; the
// caller then shows the code plain. code must already be free of control
// sequences: the only escapes in the result are the highlighter's own.
std::optional<std::string> HighlightCode(std::string_view code, std::string_view language,
                                         display::Background background);

}  // namespace kest::markdown
