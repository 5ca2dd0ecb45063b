/*
 * Boils a tool call's raw input and its result down to brief text. For input, the tool name
 * selects that tool's own decoder, and the decoded fields are formatted without looking at any
 * decoding error. For results, the text alone decides, except that verify_app also uses the ok
 * flag.
 */
#include "agent/summary.h"

#include <algorithm>
#include <vector>

#include "agent/tool_support.h"
#include "base/text.h"

namespace kest::agent {

namespace {

constexpr size_t kResultSummaryBytes = 120;

}  // namespace

int countLines(std::string_view text) {
  if (text.empty()) return 0;
  // Text after the last newline counts even when empty: "x\ny\n" gives 3.
  return static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 1;
}

std::string summarizeSetup(const setupInput& in) {
  if (in.deps.empty()) return in.language;
  return in.language + ": " + Join(in.deps, ", ");
}

// No decoded list gives "", whereas an empty list gives "0 runtime checks".
std::string summarizeChecks(const verifyInput& in) {
  if (!in.checks) return "";
  return std::to_string(in.checks->size()) + " runtime checks";
}

std::string summarizeInput(std::string_view tool, std::string_view input) {
  if (tool == "read_file" || tool == "list_files" || tool == "delete_file") return decodeFileInput(input).in.path;
  if (tool == "search_code") return decodeSearchInput(input).in.query;
  if (tool == "run_shell") return decodeCommandInput(input).in.command;
  if (tool == "write_file") {
    writeFileInput in = decodeWriteFileInput(input).in;
    return in.path + " (" + std::to_string(countLines(in.content)) + " lines)";
  }
  if (tool == "setup_project") return summarizeSetup(decodeSetupInput(input).in);
  if (tool == "verify_app") return summarizeChecks(decodeVerifyInput(input).in);
  return "";
}

std::string summarizeResult(std::string_view tool, std::string_view result, bool ok) {
  // An input that could not be decoded never reached the verification: it is
  // reported as what it was, like any other tool's.
  if (tool == "verify_app" && !result.starts_with(kInvalidInput)) {
    return ok ? "verification passed" : "verification failed";
  }
  // Trimming first lets a result that opens with blank lines still show its first line of text.
  std::string_view line = TrimSpace(result);
  line = line.substr(0, line.find('\n'));
  if (line.size() <= kResultSummaryBytes) return std::string(line);
  // The dots come on top of the limit, so the longest cut line is 123 bytes.
  return std::string(CutToBytes(line, kResultSummaryBytes)) + "...";
}

}  // namespace kest::agent
