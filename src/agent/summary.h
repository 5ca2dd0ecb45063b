// One-line summaries of a tool call: what it was asked (shown with "tool_start" and
// kept in the audit log) and what it answered (shown with "tool_done").
#pragma once

#include <string>
#include <string_view>

#include "agent/tool_input.h"

namespace kest::agent {

// The gist of a call's raw JSON input for the named tool, made from what the
// tool's own decoder reads (tool_input.h), so member names match in any letter
// case as they do for the tool: the path, query or command it names; "path (N
// lines)" for write_file; "language: dep, dep" for setup_project; "N runtime
// checks" for verify_app. A member that cannot be read counts as empty (so input
// that is not a JSON object gives the empty summary, or "(0 lines)" for
// write_file); unknown tools give the empty summary.
std::string summarizeInput(std::string_view tool, std::string_view input);
// The same summaries, for the tools that ask approval with them.
std::string summarizeSetup(const setupInput& in);
std::string summarizeChecks(const verifyInput& in);

// The gist of a call's result: "verification passed" or "verification failed" for
// a verify_app whose input could be decoded; otherwise the first line of the
// trimmed result, cut to 120 bytes (at a character boundary) and "..." when
// longer.
std::string summarizeResult(std::string_view tool, std::string_view result, bool ok);

// Lines in text as the tools count them: 0 for empty text, else one more than
// the number of "\n".
int countLines(std::string_view text);

}  // namespace kest::agent
