// The plain-text reports the chat prints for its slash commands (/status, /wiki,
// /recall, /runs, /audit, /history, /rollback) and the `history` command prints.
//
// Each builder reads the records afresh, never fails (a missing or unreadable
// record gives a fixed sentence, a record that does not decode one marked line) and
// returns one string without a trailing line feed. /status, /recall, /history and
// /rollback run on the chat's command pool, the others on its interface thread;
// all of them also while a task writes the same records, so they take no lock and
// read no more than they show: /status reads no wiki bodies, /wiki only the bodies
// of the documents it lists, /audit the end of the log.
//
// Everything taken from the records (paths, titles, snippets, summaries, snapshot
// messages) is stripped of terminal control sequences: a cloned project can ship
// any `.kest` it likes. Times show in the offset they were stored with, whatever
// the local zone. Padded columns count code points.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kest::chat {

// What /status shows of the chat session itself.
struct SessionStatus {
  bool running = false;          // a task is running
  std::string engine;            // the engine's name
  std::string permission;        // full-auto, auto-safe, ask or read-only
  std::int64_t inputTokens = 0;  // the session's token meter
  std::int64_t outputTokens = 0;
};

// "status:" and eight indented lines: state, engine, permission, billed tokens,
// and the counts of wiki documents, memory notes, ledgers and audit entries.
std::string projectStatus(const SessionStatus& session, const std::string& projectDir);
// The first limit wiki documents with their sizes and titles (/wiki: 40).
std::string wikiIndex(const std::string& projectDir, int limit);
// The wiki documents and the instructions file ranked by a keyword score, with a
// snippet each (/recall: 8).
std::string recallWiki(const std::string& projectDir, std::string_view query, int limit);
// The newest verification ledgers of .kest/runs (/runs: 10).
std::string verificationRuns(const std::string& projectDir, int limit);
// The last limit entries of .kest/audit.jsonl, oldest first (/audit: 12).
std::string auditTrail(const std::string& projectDir, int limit);
// The rollback snapshots of the working directory, newest first (/history and
// `kest history`: 10).
std::string snapshotHistory(int limit);
// The answer of /rollback, and whether the project was restored: false also when
// nothing was restored (no snapshots, a number that names none).
struct rollbackAnswer {
  std::string text;
  bool restored = false;
};
// Restores the snapshot numbered as /history numbers them, given as typed.
rollbackAnswer doRollback(const std::string& projectDir, std::string_view typed);

// Helpers, exposed for their tests.

// Lines of the file that are not blank after trimming; 0 when it cannot be read.
std::int64_t countNonEmptyLines(const std::string& path);
// "512 B", "1.5 KB", "2.0 MB".
std::string displayBytes(std::int64_t n);
// The query's lower-cased pieces of two bytes or more between characters other
// than a-z, 0-9, '_' and '-', each once, in order.
std::vector<std::string> recallTerms(std::string_view query);
// The first line of text (trimmed) whose lower-case form holds one of the
// non-empty keywords; "(match found)" when none does.
std::string firstMatchingLine(std::string_view text, const std::vector<std::string>& keywords);
// The number in text (a whole decimal number, with an optional sign, as the user
// typed it, trimmed) when it lies from 1 to max.
std::optional<std::size_t> snapshotNumber(std::string_view text, std::size_t max);
// s padded with blanks on the right to width code points.
std::string padRight(std::string_view s, std::size_t width);

}  // namespace kest::chat
