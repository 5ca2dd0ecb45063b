// The project's record of what the agent did: `.kest/audit.jsonl`, one compact
// JSON line per executed tool call, and the redaction that every text of the
// project's records (audit summaries, verification ledgers) passes, so a secret
// that a command printed or a file held is not kept in the clear.
#pragma once

#include <string>
#include <string_view>

#include "base/time.h"

namespace kest::agent {

// Audit summaries are cut to this many bytes (then "...").
inline constexpr std::size_t kAuditSummaryBytes = 500;
inline constexpr std::string_view kRedactedLine = "[redacted sensitive output line]";

// text with every line (split at "\n") whose lower-cased form mentions an API
// key, a token, a secret, a password or an Authorization header replaced by
// "[redacted sensitive output line]". Blank text is returned unchanged.
std::string redactSensitive(std::string_view text);

// One audit line with its "\n": the members input_summary, ok, result_summary,
// time (RFC 3339 in the time's offset, no fraction) and tool. Both summaries are
// redacted and cut to 500 bytes.
std::string auditLine(const Time& when, std::string_view tool, std::string_view inputSummary, bool ok,
                      std::string_view resultSummary);

// Appends line to <dir>/.kest/audit.jsonl in one write, creating the private
// folder and the file (0600) when missing. Never through a link: a symlinked
// `.kest` or log, or a log that is not a regular file, means no record. Failures
// are silent; the audit never fails a tool call.
void appendAuditLine(const std::string& dir, std::string_view line);

}  // namespace kest::agent
