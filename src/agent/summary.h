// One-line summaries of a tool call: what it was asked (shown with "tool_start" and
// kept in the audit log) and what it answered (shown with "tool_done").
#pragma once

#include <string>
#include <string_view>

namespace kest::agent {

// The gist of a call's raw JSON input for the named tool: the path, query or
// command it names; "path (N lines)" for write_file; "language: dep, dep" for
// setup_project; "N runtime checks" for verify_app. Empty for input that is not a
// JSON object, for members of the wrong kind and for unknown tools.
std::string summarizeInput(std::string_view tool, std::string_view input);

// The gist of a call's result: "verification passed" or "verification failed" for
// verify_app; otherwise the first line of the trimmed result, cut to 120 bytes
// (at a character boundary) and "..." when longer.
std::string summarizeResult(std::string_view tool, std::string_view result, bool ok);

// Lines in text as the tools count them: 0 for empty text, else one more than
// the number of "\n".
int countLines(std::string_view text);

}  // namespace kest::agent
