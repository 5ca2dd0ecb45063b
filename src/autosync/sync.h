// History sync: brings the archive up to date with the local transcripts of Codex,
// Claude Code and Qwen Code. Unchanged transcripts are recognised by the fingerprint
// kept in the sync manifest beside the archive; changed ones are read and merged in
// one locked archive update. A sync never fails its caller: every problem is a
// warning line in the report, and whatever could be read is still merged.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace kest::autosync {

// The outcome of one sync. JSON keys in this order: scanned, imported, updated,
// unchanged, sources, available_sources, supported_sources, warnings (left out when
// empty). A report that Sync returns always has its maps (written as {} when
// nothing counts) and its list; the empty report, Report{}, stands for a sync whose
// outcome is not passed on and writes null for all three.
struct Report {
  using Counts = std::map<std::string, int>;

  int Scanned = 0;   // transcript files examined
  int Imported = 0;  // conversations appended to the archive
  int Updated = 0;   // conversations that replaced a stored one
  int Skipped = 0;   // files whose fingerprint matched the manifest ("unchanged")
  // Per provider: changed transcripts with at least one message handed to the merge.
  std::optional<Counts> Sources;
  // Per provider: transcript files discovered.
  std::optional<Counts> AvailableSources;
  std::optional<std::vector<std::string>> SupportedSources;  // codex, claude-code, qwen-code
  std::vector<std::string> Warnings;                         // one line per problem, in the order met

  bool operator==(const Report&) const = default;
};

// The providers whose transcripts the sync reads, in this order.
std::vector<std::string> supportedSources();

// Syncs the archive at archivePath with the transcripts under home (the user's home
// directory when home is blank). Takes the sync lock <archive>.sync.lock (for at most
// about 3 s) and, when something changed, the archive lock; rewrites the manifest
// <archive>.sync.json.
Report Sync(const std::string& archivePath, const std::string& home);

// Test seam: when set, called with a transcript's path after it was read and before
// it is examined again, from the thread that read it.
void setAfterReadHookForTesting(std::function<void(const std::string& path)> hook);

// The report as a JSON value, members in the order above.
JsonValue ToJson(const Report& report);
// Writes the same value.
void WriteReport(JsonWriter& w, const Report& report);
// The same value as compact JSON text.
std::string ReportJSON(const Report& report);

}  // namespace kest::autosync
