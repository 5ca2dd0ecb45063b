// Verification ledgers: `.kest/runs/verify-<stamp>.json`, one per verify_app call
// that reached the pipeline, recording the checks the model asked for and every
// step's outcome. Every text in a ledger is redacted (redactSensitive).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "verify/verify.h"

namespace kest::agent {

// A step's output is kept up to this many bytes (then "...").
inline constexpr std::size_t kLedgerOutputBytes = 2000;

// The ledger's JSON text, indented by two spaces, with its final "\n": time,
// passed, checks, steps (name, command when set, passed, skipped, output_summary
// when set, duration as text).
std::string ledgerJson(const Time& when, bool passed, const std::vector<verify::Step>& steps,
                       const std::vector<verify::Check>& checks);

// "verify-20250131-140509.123456789.json" for a time in its own offset.
std::string ledgerFileName(const Time& when);

// Writes json as <dir>/.kest/runs/<name>, a private file in private folders,
// never through a link (a symlinked `.kest` is refused). Gives the path relative
// to dir: ".kest/runs/<name>".
Result<std::string> writeLedgerFile(const std::string& dir, const std::string& name, std::string_view json);

}  // namespace kest::agent
