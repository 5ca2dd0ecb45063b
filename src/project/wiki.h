// The project's `.kest` directory: a small Markdown wiki (seeded by ensureKestWiki),
// the project memory `memory.md`, and the text the agent receives as its project
// context (KEST.md or kest.md, then the wiki). The project settings `config.json`
// are project_config.h.
//
// Everything here is read from inside the project only. `.kest` itself must be a
// real directory: a symlinked `.kest` is refused by the writers and reads as empty.
// Writes go through a descriptor of `.kest` and never follow a link; the walk of the
// wiki follows no link either, and the instructions file is read only when it is a
// regular file whose real path lies inside the project. A cloned repository cannot
// make kest send or overwrite a file outside it this way.
//
// Every function runs on the caller's thread; nothing is cached between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "base/unique_fd.h"

namespace kest::project {

// The budgets of the project context.
inline constexpr std::size_t kInstructionsBudget = 24576;  // bytes of KEST.md
inline constexpr std::size_t kContextDocLimit = 16384;     // bytes of each wiki body
inline constexpr std::size_t kContextBudget = 98304;       // bytes of the whole text

// One Markdown document of the wiki.
struct kestDoc {
  std::string Rel;    // path relative to the project, '/'-separated (".kest/learnings/x.md")
  std::string Title;  // markdownTitle of Body, the file's base name as fallback
  std::string Body;   // the text, cut to the walk's limit followed by "..."
  std::int64_t Size = 0;  // the file's size as the walk saw it
  Time Mod;               // the file's modification time, nanoseconds kept
};

// Makes `.kest` with its seven folders (architecture, entities, decisions, bugs,
// learnings, snapshots, contracts) and the four seed files that are missing
// (index.md, log.md, memory.md, schema.md); never changes an existing file and
// leaves an existing folder link alone. Gives true when `.kest` did not exist.
// Errors: "checking .kest directory: …" (a symlinked `.kest` included, nothing
// created), "creating <path>: …", "checking <file>: …", "writing <file>: …".
Result<bool> ensureKestWiki(const std::string& projectDir);

// The wiki's Markdown documents (".md" in any case) under `.kest`, not entering
// folders named "runs" or "snapshots", ordered by kestDocPriority, then newest
// first, then by path. limit > 0 cuts each body to at most limit bytes (at a UTF-8
// boundary) followed by "..."; 0 or less keeps them whole. Never fails: what cannot
// be read is left out.
std::vector<kestDoc> kestMarkdownDocs(const std::string& projectDir, std::int64_t limit);
// 0 for ".kest/memory.md", 1 index.md, 2 schema.md, 3 log.md (directly in `.kest`),
// 10 for every other path; backslashes count as '/'.
int kestDocPriority(std::string_view rel);
// The first line that begins with '#' (after trimming) without its leading '#'s,
// trimmed; fallback when no line does.
std::string markdownTitle(std::string_view text, std::string_view fallback);

// The wiki as kestMarkdownDocs, the project context and the reports walk it: no
// link is followed, folders named "runs" or "snapshots" are not entered, ".md" in
// any case, depth capped at 64, ordered by kestDocPriority, then newest first, then
// by path. The walk reads no body: /status reads none, /wiki only those it lists,
// /recall reads them on several threads, the project context only while its
// budget lasts.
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

  // A regular file, not through a link, opened without blocking.
  std::optional<UniqueFd> open(const wikiEntry& e);
  // The body as kestMarkdownDocs gives it: at most limit bytes (cut at a character
  // boundary) and "..." when the file holds more, or the whole file (up to 64 MiB)
  // when limit is 0. Nothing when it cannot be read.
  std::optional<std::string> read(const wikiEntry& e, std::size_t limit);

 private:
  const wikiTree& tree_;
  const std::string& projectDir_;
  UniqueFd folder_;
  int openFolder_ = -1;
};

// The project context for the agent: "### Project instructions (KEST.md)" with the
// instructions file (cut to 24576 bytes), then "### Project wiki: <rel>" with each
// document in kestMarkdownDocs order while the text is under 98304 bytes. Empty
// when there is neither. Never fails.
std::string loadProjectContext(const std::string& projectDir);

// What /memory shows: `.kest/memory.md` trimmed, or a fixed sentence when it cannot
// be read or is blank.
std::string projectMemory(const std::string& projectDir);
// Appends "\n- <note trimmed>\n" to `.kest/memory.md`, creating `.kest` and the file
// (with its seed text) when missing. Errors come without context.
Status appendProjectMemory(const std::string& projectDir, std::string_view note);

}  // namespace kest::project
