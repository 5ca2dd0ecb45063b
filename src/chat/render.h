// Texts the chat prints above its live area: the assistant's prose as Markdown,
// the boxed verification result, and provider errors in a few words.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kest::verify {
struct Result;
}

namespace kest::chat {

// The text rendered as Markdown for a terminal width columns wide, wrapped at the
// width less 4 (kept between 40 and 100), in the terminal's dark or light style.
// Trailing line feeds are dropped; blank text gives "". If the renderer fails the
// text comes back as written, stripped of control sequences.
std::string renderMarkdown(std::string_view text, int width);

// The verification result in a rounded box (green when passed, red when not) at
// most 100 columns wide: a heading line, then the text (cut after 3000 bytes with
// a "…[truncated]" line) dimmed. The text is shown stripped of control sequences.
std::string renderVerify(bool passed, std::string_view text, int width);
// The same for a pipeline result, with its plain-text summary as the text.
std::string renderVerify(const verify::Result& result, int width);

// A short message for an error from the provider or the run: a rejected key
// ("401"), rate limiting ("429") and cancellation read as fixed sentences; other
// errors as their text, stripped of control sequences. No error gives "".
std::string friendlyError(const std::optional<Error>& err);

}  // namespace kest::chat
