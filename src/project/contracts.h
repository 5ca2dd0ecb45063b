// Work contracts: what a piece of agent work is for and how its success is proved
// (intent, success criteria, paths in and out of scope, command-line checks), kept
// as JSON files in the project's `.kest/contracts`, with one proof appended per
// replay of the checks or per `kest do --contract` run. The scope lists are stored,
// shown and handed to the agent; nothing enforces them.
//
// Files: `.kest/contracts/<ID>.json`, the record indented with two blanks, no line
// feed at the end. The folder is reached from the project without following any
// link, so a cloned repository cannot point it elsewhere. Files are replaced whole
// (temporary file whose name does not end in ".json", fsync, rename), so a reader
// never meets half a file and readers take no lock. Every change of a stored
// contract re-reads the file under an flock on the folder, held only for the read,
// change and write, so a replay and a `do --contract` run of the same contract in
// two processes both keep their proofs. A new contract never replaces an existing
// file: a taken ID gets "-2", "-3", … appended.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "verify/verify.h"

namespace kest::project {

// One proof. JSON keys in field order; detail and engine are left out when empty,
// the token counts when 0.
struct contractProof {
  kest::Time Time{};              // time: when it was taken
  std::string Kind{};             // kind: "replay" or "agent-run"
  bool Passed = false;            // passed
  std::string Detail{};           // detail: verification summary or the run's detail
  std::string Engine{};           // engine: the provider's name (agent runs)
  std::int64_t InputTokens = 0;   // input_tokens
  std::int64_t OutputTokens = 0;  // output_tokens
};

// One contract. JSON keys in field order; the lists are left out when empty.
struct kestContract {
  std::string ID;                           // id: also the file name
  Time CreatedAt;                           // created_at
  Time UpdatedAt;                           // updated_at: the listings' sort key
  std::string Status;                       // status: draft, running, passed, failed
  std::string Intent;                       // intent
  std::vector<std::string> SuccessCriteria;  // success_criteria
  std::vector<std::string> AllowedPaths;     // allowed_paths
  std::vector<std::string> ForbiddenPaths;   // forbidden_paths
  std::vector<verify::Check> Checks;         // checks
  std::vector<contractProof> Proofs;         // proofs, oldest first

  // Appends p, sets UpdatedAt to its time and Status to "passed" or "failed".
  void addProof(const contractProof& p);
};

// The ID for a contract made at now (shown in local time) for intent:
// "20250307-140509-add-oauth2-login". The slug is the lower-cased intent with every
// run of characters other than a–z and 0–9 turned into one '-', trimmed of '-', at
// most 42 bytes; "work" when nothing is left.
std::string contractID(const Time& now, std::string_view intent);

// Each value trimmed of white space, empty values and repeats dropped, first
// appearance order kept.
std::vector<std::string> cleanStrings(const std::vector<std::string>& values);

// The file's text, and the record read back from it. Decoding follows the rule
// for outside JSON (unknown keys ignored, names matched in any case) but fails on
// a member of the wrong type, a bad time, or an ID that is not a plain file name.
std::string encodeContract(const kestContract& c);
Result<kestContract> decodeContract(std::string_view text);

// Creates a "draft" contract at now: the intent trimmed ("contract intent cannot be
// empty"), the lists cleaned, each check command a "cli" check, the two default
// criteria when none is given. Written exclusively: a taken ID gets a numeric
// suffix. Errors: "creating contracts directory: …" and the write's own.
Result<kestContract> createContract(const std::string& projectDir, std::string_view intent,
                                    const std::vector<std::string>& criteria,
                                    const std::vector<std::string>& checks,
                                    const std::vector<std::string>& allowed,
                                    const std::vector<std::string>& forbidden, const Time& now);

// The file of the contract id, "<projectDir>/.kest/contracts/<id>.json", for texts.
std::string contractPath(const std::string& projectDir, std::string_view id);

// Replaces the contract's file with c as it is.
Status writeContract(const std::string& projectDir, const kestContract& c);

// Applies change to the contract's file as it stands (read under the folder's lock)
// and writes it back before the lock is released; when the file is gone or no
// longer decodes, change is applied to ownCopy instead. Gives what was written.
Result<kestContract> updateContract(const std::string& projectDir, const kestContract& ownCopy,
                                    const std::function<void(kestContract&)>& change);

// Every contract that reads and decodes with a non-empty ID, most recently updated
// first. No folder gives an empty list; other failures to list are returned.
Result<std::vector<kestContract>> listContracts(const std::string& projectDir);

// The most recently updated contract whose ID begins with ref (trimmed); an empty
// ref or "latest" gives the most recent. Errors: "no contracts found",
// "contract %q not found".
Result<kestContract> loadContract(const std::string& projectDir, std::string_view ref);

// What `contract show` prints (no line feed at the end). The text is the record's
// own; the caller strips control sequences before it reaches a terminal.
std::string formatContract(const kestContract& c);

// The block `do --contract` appends to the agent's project context; every line,
// the last included, ends with a line feed.
std::string contractContext(const kestContract& c);

}  // namespace kest::project
