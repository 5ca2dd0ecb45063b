// What part of a message text counts as evidence for search and recall: tool
// output lines and agent context blocks count for nothing, and the role marker that
// some transcripts put before a turn is not part of what was said.
#pragma once

#include <string_view>

namespace kest::search {

// The evidence text of a message text, possibly empty. The text is trimmed of
// Unicode white space; a text that starts with a tool marker ("[3] tool ...") or an
// agent context block (<environment_context>, <permissions instructions>,
// <skills_instructions>) gives nothing; a leading role marker ("[12] assistant: ")
// is removed. The result is a view into text.
std::string_view EvidenceText(std::string_view text);

}  // namespace kest::search
