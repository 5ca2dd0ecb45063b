/*
 * Turns one executed tool call into a redacted JSON line and adds it to the end of the project's
 * log. Agent::audit takes the local time, auditLine builds the complete record in memory, and
 * appendAuditLine opens the folder and the log afresh, so no descriptor or buffer is shared
 * between calls. Redaction works on the raw text, before JSON escaping hides its line breaks.
 * Every failure on the way to the disk ends in a plain return.
 */
#include "agent/audit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "agent/agent.h"
#include "agent/tool_support.h"
#include "base/json.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "project/layout.h"

namespace kest::agent {

namespace {

// Marks match anywhere in the lower-cased line, so "secretive" counts as "secret";
// "authorization:" needs its colon, which spares prose that merely uses the word.
bool sensitive(std::string_view line) {
  static constexpr std::array<std::string_view, 6> kMarks = {"api_key", "apikey",   "token",
                                                              "secret",  "password", "authorization:"};
  std::string lower = ToLowerASCII(line);
  for (std::string_view m : kMarks) {
    if (lower.find(m) != std::string::npos) return true;
  }
  return false;
}

// Redaction comes before the cut: cutting first could split a mark such as "password" at byte 500
// and let the rest of its line through.
std::string summaryField(std::string_view s) { return cutHead(redactSensitive(s), kAuditSummaryBytes, "..."); }

}  // namespace

std::string redactSensitive(std::string_view text) {
  if (TrimSpace(text).empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    out.append(sensitive(line) ? kRedactedLine : line);
    // Leaving before the "\n" is added keeps the number of line breaks: "a\n" splits into "a" and
    // "", and comes out as "a\n" again.
    if (nl == std::string_view::npos) break;
    out.push_back('\n');
    start = nl + 1;
  }
  return out;
}

std::string auditLine(const Time& when, std::string_view tool, std::string_view inputSummary, bool ok,
                      std::string_view resultSummary) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  w.Key("input_summary");
  w.String(summaryField(inputSummary));
  w.Key("ok");
  w.Bool(ok);
  w.Key("result_summary");
  w.String(summaryField(resultSummary));
  w.Key("time");
  w.String(when.FormatRFC3339());
  w.Key("tool");
  w.String(tool);
  w.EndObject();
  out.push_back('\n');
  return out;
}

void appendAuditLine(const std::string& dir, std::string_view line) {
  Result<UniqueFd> kest = project::MakeKest(dir);
  if (!kest) return;
  // Non-blocking, so a FIFO planted as the log fails at once instead of waiting
  // for a reader.
  UniqueFd fd(::openat(kest->get(), std::string(project::kAuditLog).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                       0600));
  if (!fd.valid()) return;
  struct stat st;
  // O_NONBLOCK turns a FIFO away only while nobody reads it; one with a reader opens normally and
  // is stopped here. Asking the open descriptor rather than the path means the file checked is the
  // file written.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  ::fchmod(fd.get(), 0600);
  // One write per line, so appends of several processes never interleave inside a line.
  ssize_t n;
  // EINTR with a negative result means no byte went out, so the repeat cannot duplicate part of a
  // line.
  do {
    n = ::write(fd.get(), line.data(), line.size());
  } while (n < 0 && errno == EINTR);
}

void Agent::audit(const std::string& tool, const std::string& inputSummary, bool ok, const std::string& resultSummary) {
  if (TrimSpace(Dir).empty()) return;
  appendAuditLine(Dir, auditLine(Time::Now().Local(), tool, inputSummary, ok, resultSummary));
}

}  // namespace kest::agent
