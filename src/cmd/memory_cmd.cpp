/*
 * Carries out the memory subcommands against the archive file: each one resolves the archive path,
 * loads or updates the archive and writes text or JSON to the given stream. Search and context
 * share their first steps: the flags are checked and the archive loaded, then the scope is worked
 * out, then the index is queried, and only the rendering differs. Errors are returned before
 * anything is written to the stream, so a failed command leaves its output empty.
 */
#include "cmd/memory_cmd.h"

#include <fmt/format.h>

#include <climits>
#include <vector>

#include "archive/scope.h"
#include "archive/store.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/quote.h"
#include "base/text.h"
#include "config/config.h"
#include "display/sanitize.h"
#include "imports/import.h"
#include "search/archive_for_search.h"
#include "search/search_index.h"
#include "search/views.h"

namespace kest::cmd {
namespace {

// The most code points of a search listing's snippet.
constexpr std::size_t kSnippetRunes = 280;

struct ArchiveTotals {
  int conversations = 0;
  long long messages = 0;
};

ArchiveTotals totalsOf(const archive::Store& store) {
  ArchiveTotals t;
  t.conversations = static_cast<int>(store.Conversations.size());
  for (const archive::Conversation& c : store.Conversations) t.messages += static_cast<long long>(c.Messages.size());
  return t;
}

// What search and context share: the query, the loaded archive and the scope.
struct SearchRequest {
  std::string query;
  search::ArchiveForSearch loaded;
  archive::SearchScope scope;
};

// Holds references into the caller's options, so it must not outlive them. Search and context each
// build one from their own option struct, which lets a single set of checks serve both.
struct SearchFlags {
  const std::vector<std::string>& args;
  const std::string& store;
  std::int64_t limit;
  const std::string& collection;
  const std::string& from;
  bool allProjects;
};

// The order of the checks decides which error a user with several mistakes sees: the query, the
// limit, the flag conflict, and only then the archive. The scope is left at its defaults for the
// caller to fill in.
Result<SearchRequest> prepareSearch(const SearchFlags& f) {
  // Joined before trimming, so unquoted words make one query and blank arguments count as empty:
  // "" and two spaces join to three spaces, which trim to nothing.
  std::string query(TrimSpace(Join(f.args, " ")));
  if (query.empty()) return Fail("query cannot be empty");
  if (f.limit <= 0) return Fail("--limit must be at least 1");
  if (f.allProjects && !f.collection.empty()) {
    return Fail("--all-projects cannot be combined with --collection");
  }
  auto path = resolvedMemoryStore(f.store);
  if (!path) return Fail(path.error());
  auto loaded = search::ArchiveForSearch::Load(*path);
  if (!loaded) return Fail(loaded.error());
  return SearchRequest{std::move(query), std::move(*loaded), {}};
}

// The scope of a search: every project, one collection across its workspaces, or
// (by default) the current directory's project and workspace.
Result<archive::SearchScope> scopeOf(const SearchFlags& f) {
  archive::SearchScope scope;
  // The 64-bit flag is narrowed to int, so larger values are clamped first: 3000000000 becomes
  // 2147483647 and cannot turn negative.
  scope.Limit = f.limit > INT_MAX ? INT_MAX : static_cast<int>(f.limit);
  scope.Provider = f.from;
  // Collection and workspace stay unset here, so only the provider and the limit narrow the
  // search.
  if (f.allProjects) return scope;
  if (!f.collection.empty()) {
    scope.Collection = f.collection;
    return scope;
  }
  auto cwd = WorkingDir();
  if (!cwd) return Fail(cwd.error().Wrap("detecting current project"));
  // The last part of the path can be shared by many directories; the workspace id, made from the
  // whole path, tells /a/demo from /b/demo.
  scope.Collection = BaseName(*cwd);
  scope.WorkspaceID = archive::WorkspaceID(*cwd);
  return scope;
}

// Needs a request whose scope is already filled in: prepareSearch leaves it empty, and both
// callers set it from scopeOf first.
Result<std::vector<search::SearchResult>> runSearch(SearchRequest& req) {
  auto index = req.loaded.Index();
  auto results = index->Search(req.query, req.scope);
  // The index is moved away here, so the search has to come before this call and nothing may use
  // the index after it.
  search::KeepUntilExit(req.loaded.store(), std::move(index));
  return results;
}

// The matched message on one line: white space collapsed, at most 280 code points.
// Only as much of the text is collapsed as the line can show, so that a listing
// of one huge message does not copy all of it.
std::string snippetOf(std::string_view text) {
  std::string s;  // CollapseSpace(text) up to the first field past kSnippetRunes
  std::size_t runes = 0;
  std::size_t start = std::string_view::npos;
  // Closes the field that runs from start up to end, puts one space between fields, and resets
  // start to mark that the scan is between fields again. The space is counted too, so runes stays
  // the length of s in code points.
  auto field = [&](std::size_t end) {
    if (!s.empty()) {
      s.push_back(' ');
      ++runes;
    }
    const std::string_view f = text.substr(start, end - start);
    s.append(f);
    runes += RuneCount(f);
    start = std::string_view::npos;
  };
  // The count grows only when a field closes, so one unbroken word is still read to its end,
  // however long it is.
  for (std::size_t i = 0; i < text.size() && runes <= kSnippetRunes;) {
    const DecodedRune d = DecodeRune(text, i);
    if (IsSpace(d.rune)) {
      if (start != std::string_view::npos) field(i);
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += d.width;
  }
  // A text that does not end in white space leaves its last field open, and it is added here.
  // Trailing white space adds nothing, so 280 code points followed by blanks stay uncut.
  if (start != std::string_view::npos && runes <= kSnippetRunes) field(text.size());
  if (runes > kSnippetRunes) {
    // Three code points are given up for the dots, so a cut line is 280 long as well: 277 of text
    // and "...".
    s = std::string(CutToRunes(s, kSnippetRunes - 3)) + "...";
  }
  return s;
}

}  // namespace

// An explicit path is cleaned as well as made absolute: /x/../y/a.json becomes /y/a.json, and
// rel.json given in /w becomes /w/rel.json.
Result<std::string> resolvedMemoryStore(std::string_view store) {
  if (!store.empty()) return AbsPath(store);
  auto dir = config::KestDir();
  if (!dir) return Fail(dir.error());
  return JoinPath(*dir, "archive.json");
}

// The export is parsed in full and must hold at least one conversation before the archive is
// touched, so a bad input file changes nothing there.
Status runMemoryImport(const MemoryImportOptions& opts, std::ostream& out) {
  if (opts.args.size() != 1) {
    return Fail("kest memory import requires exactly 1 argument, received " + std::to_string(opts.args.size()));
  }
  auto input = AbsPath(opts.args[0]);
  if (!input) return Fail(input.error());
  auto imported = imports::Import(*input, opts.format);
  if (!imported) return Fail(imported.error());
  if (imported->empty()) return Fail("import contained no usable conversations");
  // Replaces whatever collection the importer set, and has to happen before the merge stores the
  // conversations.
  for (archive::Conversation& c : *imported) c.Collection = opts.collection;
  // Taken now because the merge moves the conversations out, after which the size no longer tells
  // how many were read.
  const std::size_t count = imported->size();

  auto path = resolvedMemoryStore(opts.store);
  if (!path) return Fail(path.error());
  archive::MergeCounts counts;
  auto updated = archive::Update(*path, [&](archive::Store& store) -> Status {
    // The counts leave the callback through the capture and are read only once Update has
    // succeeded, so a failed update reports none.
    counts = archive::Merge(store, std::move(*imported));
    return {};
  });
  if (!updated) return Fail(updated.error());

  // Read back after the lock is gone, so the totals include other processes' writes.
  auto stored = archive::Load(*path);
  if (!stored) return Fail(stored.error());
  const ArchiveTotals totals = totalsOf(*stored);
  out << fmt::format("Imported {} conversations ({} added, {} refreshed).\n", count, counts.Added, counts.Updated);
  out << fmt::format("Archive: {} conversations, {} messages at {}\n", totals.conversations, totals.messages, *path);
  return {};
}

Status runMemorySearch(const MemorySearchOptions& opts, std::ostream& out) {
  const SearchFlags flags{opts.args, opts.store, opts.limit, opts.collection, opts.from, opts.allProjects};
  auto req = prepareSearch(flags);
  if (!req) return Fail(req.error());
  // Runs after the archive is loaded, so a load error is reported ahead of a failure to find the
  // current directory.
  auto scope = scopeOf(flags);
  if (!scope) return Fail(scope.error());
  req->scope = std::move(*scope);
  auto results = runSearch(*req);
  if (!results) return Fail(results.error());

  if (opts.json) {
    std::string text;
    JsonWriter w(text);
    w.BeginObject();
    w.Key("schema_version");
    w.Int(1);
    w.Key("query");
    w.String(req->query);
    w.Key("sufficient_evidence");
    // True as soon as one result came back; no score threshold is applied here.
    w.Bool(!results->empty());
    w.Key("results");
    w.BeginArray();
    for (const search::ResultView& v : search::ViewsBounded(*results, 0).first) search::WriteResultView(w, v);
    w.EndArray();
    w.EndObject();
    text.push_back('\n');
    out << text;
    return {};
  }

  if (results->empty()) {
    out << "No relevant evidence found.\n";
    return {};
  }
  std::string text;
  int n = 0;
  for (const search::SearchResult& r : *results) {
    const archive::Conversation& c = *r.Conversation;
    // The result names its message by position in the conversation; at() throws on an index that
    // does not fit instead of reading out of bounds.
    const archive::Message& m = c.Messages.at(static_cast<std::size_t>(r.MessageIndex));
    // The source line carries what the source command takes as arguments: in chatgpt/c1#c1-m0 the
    // conversation is c1 and the message c1-m0.
    text += fmt::format("{}. {} [{}, score {:.2f}]\n   {}\n   source: {}/{}#{}\n", ++n, c.Title, c.Provider, r.Score,
                        snippetOf(m.Text), c.Provider, c.ID, m.ID);
  }
  // Stripping runs over the finished listing, so titles and ids are covered along with the
  // snippets. Snippets were cut before this, so control sequences count towards the 280 and such a
  // line can come out shorter.
  out << display::StripControls(text);
  return {};
}

Status runMemoryContext(const MemoryContextOptions& opts, std::ostream& out) {
  const SearchFlags flags{opts.args, opts.store, opts.limit, opts.collection, opts.from, opts.allProjects};
  auto req = prepareSearch(flags);
  if (!req) return Fail(req.error());
  // Checked after the archive is read, as the command always has.
  if (opts.maxChars < 1000) return Fail("--max-chars must be at least 1000");
  auto scope = scopeOf(flags);
  if (!scope) return Fail(scope.error());
  req->scope = std::move(*scope);
  auto results = runSearch(*req);
  if (!results) return Fail(results.error());
  // There is no branch for an empty result as in search; the pack is rendered from an empty list
  // too.
  out << display::StripControls(search::ContextPack(*results, req->query, opts.maxChars));
  return {};
}

Status runMemoryStats(const MemoryStatsOptions& opts, std::ostream& out) {
  auto path = resolvedMemoryStore(opts.store);
  if (!path) return Fail(path.error());
  // An archive that does not exist yet loads as an empty one, so a new store prints zeros instead
  // of an error.
  auto store = archive::Load(*path);
  if (!store) return Fail(store.error());
  const archive::Summary summary = archive::Summarize(&*store);
  std::string text = fmt::format("{} conversations, {} messages\n", summary.Conversations, summary.Messages);
  // std::map orders the names by their bytes.
  for (const auto& [provider, count] : summary.Providers) text += fmt::format("  {}: {}\n", provider, count);
  text += fmt::format("store: {}\n", *path);
  out << display::StripControls(text);
  return {};
}

Status runMemorySource(const MemorySourceOptions& opts, std::ostream& out) {
  if (opts.args.empty() || opts.args.size() > 2) {
    return Fail("kest memory source accepts between 1 and 2 arguments, received " +
                std::to_string(opts.args.size()));
  }
  auto path = resolvedMemoryStore(opts.store);
  if (!path) return Fail(path.error());
  auto store = archive::Load(*path);
  if (!store) return Fail(store.error());
  const std::string& conversationID = opts.args[0];
  // An empty message id asks for the whole conversation. With an id, a window around that message
  // comes back: c-m2 out of c-m0 to c-m3 gives c-m1, c-m2 and c-m3.
  const std::string messageID = opts.args.size() > 1 ? opts.args[1] : std::string();
  const archive::SourceMatch match = archive::FindSource(&*store, conversationID, messageID);
  // An unknown message in a known conversation ends here as well, and the error names only the
  // conversation.
  if (!match.Found) return Fail("source not found for conversation " + Quote(conversationID));
  const archive::Conversation& c = match.Conv;
  std::string text = fmt::format(
      "# {}\n\nProvider: {} | Collection: {} | Conversation: {} | Import digest: {}\nImported from: {}\n\n", c.Title,
      c.Provider, c.Collection, c.ID, c.SourceID, c.SourceFile);
  for (const archive::Message& m : match.Messages) text += fmt::format("[{}] {}:\n{}\n\n", m.ID, m.Role, m.Text);
  out << display::StripControls(text);
  return {};
}

}  // namespace kest::cmd
