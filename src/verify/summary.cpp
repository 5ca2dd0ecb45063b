#include <string>
#include <string_view>

#include "base/text.h"
#include "verify/verify.h"

namespace kest::verify {

namespace {

// A failed step's output is shown whole up to this size; past it, its head and
// tail are kept, which is where build tools put the command and the first and last
// errors.
constexpr std::size_t kShownOutput = 4000;
constexpr std::size_t kShownEnd = 2000;
constexpr std::string_view kTruncated = "\n...[truncated]...\n";

std::string shortened(std::string_view output) { return CutHeadTail(output, kShownOutput, kShownEnd, kTruncated); }

std::string indent(std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t nl = text.find('\n', pos);
    out += "    ";
    out += text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (nl == std::string_view::npos) break;
    out += '\n';
    pos = nl + 1;
  }
  return out;
}

// A step's name or command on its step's line. A line feed or CR shows as "\n"
// or "\r": what runs is what shows, so a second command after a line feed never
// reads as more words of the first ("echo ok # notes" then "touch x").
std::string oneLine(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string Summary(const Result& result) {
  std::string out;
  for (const Step& s : result.Steps) {
    out += '[';
    out += s.Skipped ? "SKIP" : s.Passed ? "PASS" : "FAIL";
    out += "] ";
    // A step's name and command may come from the model or the project: each
    // stays on its step's line, so neither can pass for a line of its own.
    out += oneLine(s.Name);
    if (!s.Command.empty()) {
      out += " — ";
      out += oneLine(s.Command);
    }
    out += '\n';
    if (!s.Skipped && !s.Passed && !s.Output.empty()) {
      out += indent(shortened(s.Output));
      out += '\n';
    }
  }
  out += result.Passed ? "All verification steps passed.\n"
                       : "VERIFICATION FAILED — fix the issues above and run verify_app again.\n";
  return out;
}

}  // namespace kest::verify
