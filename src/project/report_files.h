// How the chat's reports (reports.h) read the project's records: from `.kest`
// opened without following a link (a symlinked `.kest` reads as having no records),
// regular files only, never blocking, with a cap on what is read, and never more of
// a file than the report shows.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "base/unique_fd.h"

namespace kest::project {

// What a report reads of a wiki page or an instructions file at most.
inline constexpr std::size_t kReportMaxDocBytes = 64u << 20;

// `.kest` in the project, or the folder sub beneath it.
std::optional<UniqueFd> openKestDir(const std::string& projectDir, std::string_view sub = {});
// A regular file in the folder dirFd, not through a link; st receives its status.
std::optional<UniqueFd> openRecord(int dirFd, std::string_view name, struct stat* st = nullptr);
// Such a file's bytes, or nothing when it cannot be read or holds more than cap.
std::optional<std::string> readRecord(int dirFd, std::string_view name, std::size_t cap);

// Calls fn with each line of the file (split at line feeds, without them), reading
// it a chunk at a time. False when a read fails.
bool forEachLine(int fd, const std::function<void(std::string_view)>& fn);
// Whether the line is empty after trimming Unicode white space.
bool isBlank(std::string_view line);
// Lines that are not blank; 0 when the file cannot be read.
std::int64_t countNonEmptyLinesAt(int fd);
// Lines that, trimmed, begin with "- "; 0 when the file cannot be read.
int memoryNoteCountAt(int fd);
// Calls fn with the name and status (not following links) of each entry of the
// folder. False when it cannot be listed.
bool forEachEntry(int dirFd, const std::function<void(std::string_view, const struct stat&)>& fn);
// Entries that are not folders whose extension equals ext without regard to case.
int countFilesAt(int dirFd, std::string_view ext);
// The last limit lines of the file that are not blank, oldest first, read backwards
// from its end only as far as needed. Nothing when it cannot be read.
std::optional<std::vector<std::string>> lastNonBlankLines(int fd, int limit);

// The wiki as the reports walk it, by the rules of kestMarkdownDocs (wiki.h): no
// link is followed, folders named "runs" or "snapshots" are not entered, ".md" in
// any case, depth capped at 64, ordered by kestDocPriority, then newest first, then
// by path. Unlike kestMarkdownDocs it reads no body: /status reads none, /wiki only
// those it lists, /recall reads them on several threads. (A test keeps this walk's
// order equal to kestMarkdownDocs'.)
struct wikiEntry {
  std::string rel;   // ".kest/learnings/x.md"
  std::string name;  // "x.md"
  int folder;        // index into wikiTree::folders
  std::int64_t size;
  Time mod;
  int rank;  // kestDocPriority
};

struct wikiTree {
  UniqueFd kest;
  std::vector<std::string> folders;  // relative to .kest: "" for itself, "learnings", "a/b", …
  std::vector<wikiEntry> docs;       // in the wiki's order
};

wikiTree walkWikiTree(const std::string& projectDir);

// Opens the documents of a tree, keeping the folder of the last one open. One per
// thread; tree and projectDir must outlive it.
class wikiOpener {
 public:
  wikiOpener(const wikiTree& tree, const std::string& projectDir) : tree_(tree), projectDir_(projectDir) {}

  std::optional<UniqueFd> open(const wikiEntry& e);
  // The body as kestMarkdownDocs gives it: at most limit bytes and "..." when the
  // file holds more, or the whole file (up to kReportMaxDocBytes) when limit is 0.
  std::optional<std::string> read(const wikiEntry& e, std::size_t limit);

 private:
  const wikiTree& tree_;
  const std::string& projectDir_;
  UniqueFd folder_;
  int openFolder_ = -1;
};

}  // namespace kest::project
