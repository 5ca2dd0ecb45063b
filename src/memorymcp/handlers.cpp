/*
 * Carries out the memory tools: each function checks its input, works out the caller's project and
 * workspace, calls the archive or search code and fills the output. Searching, recalling and
 * status run the sync first and then load the archive from the cache, so they see the file as the
 * sync left it; getSource and listMemories load without a sync. The writing functions go to the
 * archive file by its path, past the cache, and invalidate the cache once the write has succeeded.
 * The serverState with its cache is what all calls share.
 */
#include "memorymcp/handlers.h"

#include <cstdint>
#include <set>
#include <span>

#include "archive/scope.h"
#include "base/text.h"
#include "imports/import.h"
#include "memorymcp/query_fallback.h"
#include "memorymcp/scope.h"
#include "search/compact.h"
#include "search/views.h"

namespace kest::memorymcp {

namespace {

constexpr std::size_t kMaxQueryRunes = 2000;

// The query trimmed, or the error for an empty or overlong one.
Result<std::string> checkedQuery(std::string_view query) {
  std::string_view q = TrimSpace(query);
  if (q.empty()) return Fail("query cannot be empty");
  // The message spells out kMaxQueryRunes, so the two have to change together. The length is taken
  // after trimming, so surrounding blanks do not count.
  if (RuneCount(q) > kMaxQueryRunes) return Fail("query must be at most 2000 characters");
  return std::string(q);
}

// A count field: 0 means "not given" and takes the default; anything else must be
// within [min, max].
Result<int> checkedRange(std::int64_t value, int fallback, int min, int max, std::string message) {
  // An explicit 0 cannot be told from a missing field. With the default 4 and the range 1 to 50, 0
  // gives 4, 50 gives 50, and -1 and 51 fail. The check is made on the 64-bit value, so the cast
  // below cannot overflow.
  if (value == 0) return fallback;
  if (value < min || value > max) return Fail(std::move(message));
  return static_cast<int>(value);
}

// What a search or recall needs once the sync ran: the archive and the call's
// read scope and query list.
struct preparedRead {
  // Owns the shared pointers to the store and index. The callers work with a reference and a raw
  // pointer taken from here, so this object has to outlive their searches.
  LoadedArchive archive;
  ReadScope scope;
  std::vector<std::string> queries;
};

// Runs after the caller's sync, since the load has to see what the sync left in the file. The
// alternates are checked only here, so a call can still fail on them after the sync has run.
Result<preparedRead> prepareRead(const serverState& st, const mcp::ToolCall& call, const std::string& query,
                                 const std::vector<std::string>& alternates, std::string_view project,
                                 std::string_view collection, bool allProjects) {
  auto loaded = st.cache->load();
  if (!loaded) return std::unexpected(loaded.error());
  Workspace ws = requestWorkspace(call, st.startup);
  preparedRead r{std::move(*loaded), readScope(project, collection, allProjects, ws), {}};
  auto queries = recallQueries(query, alternates);
  if (!queries) return std::unexpected(queries.error());
  r.queries = std::move(*queries);
  return r;
}

// The scope of an update or forget: the named project or the current one, and the
// given workspace ID or the current one. The current one also when another project
// is named: what was written there from here carries no workspace ID, and the
// workspace rule admits such conversations.
archive::SearchScope manageScope(std::string_view project, std::string_view workspaceID, const Workspace& ws) {
  // With the current workspace named "a" and ID "w1", naming project "b" without a workspace ID
  // gives the collection "b" and the workspace "w1".
  archive::SearchScope scope;
  scope.Collection = firstNonEmpty({project, ws.name});
  scope.WorkspaceID = firstNonEmpty({workspaceID, ws.id});
  return scope;
}

}  // namespace

// Searches in up to three steps, each taken only when the ones before found nothing: the query
// with the caller's alternates, then alternates derived from the query, then, for a generic query,
// the most recent conversations. All steps use the same project, workspace filter, provider and
// limit.
Result<SearchOutput> searchMemory(const serverState& st, const mcp::ToolCall& call, const SearchInput& in) {
  auto query = checkedQuery(in.Query);
  if (!query) return std::unexpected(query.error());
  if (auto ok = validateScope(in.Project, in.Collection, in.Provider); !ok) return std::unexpected(ok.error());
  auto limit = checkedRange(in.Limit, 4, 1, 50, "limit must be between 1 and 50");
  if (!limit) return std::unexpected(limit.error());

  // Placed after the checks above, so a call with a bad query, scope or limit fails without the
  // cost of a sync.
  autosync::Report report = st.sync();
  auto read = prepareRead(st, call, *query, in.AlternateQueries, in.Project, in.Collection, in.AllProjects);
  if (!read) return std::unexpected(read.error());
  const std::shared_ptr<const archive::Store>& store = read->archive.store;
  const search::SearchIndex* index = read->archive.index.get();
  const ReadScope& scope = read->scope;

  ScopedResults found = searchProjectFirstMany(store, index, read->queries, scope.project, scope.workspaceFilter,
                                               in.Provider, *limit, scope.strict);
  if (found.results.empty()) {
    std::vector<std::string> alternates = engineeringAlternates(*query);
    if (!alternates.empty()) {
      // Replaces the whole of found, not just its results, so the project reported below is the
      // one that belongs to the last search made.
      found = searchProjectFirstMany(store, index, alternates, scope.project, scope.workspaceFilter, in.Provider,
                                     *limit, scope.strict);
    }
  }
  if (found.results.empty() && isGenericRecall(*query)) {
    found = recentProjectFirst(store, scope.project, scope.workspaceFilter, in.Provider, *limit, scope.strict);
  }

  auto [views, truncated] = search::ViewsBounded(found.results, kSearchEvidenceBudget);
  SearchOutput out;
  out.SchemaVersion = 1;
  out.Query = *query;
  out.Project = found.project;
  for (const search::ResultView& view : views) out.Results.push_back(toJson(view));
  // Says that at least one result made it into the answer, not that it answers the query. It looks
  // at the views left after bounding, not at what the search found.
  out.Sufficient = !out.Results.empty();
  out.Sync = std::move(report);
  out.Notice = std::string(kSearchNotice);
  out.Truncated = truncated;
  return out;
}

// Uses the same search steps as searchMemory, but decides on a generic query first: that goes
// straight to the recent conversations and never falls back to a topic search. The results are
// packed into one text within the character budget instead of being returned one by one.
Result<ContextOutput> recallContext(const serverState& st, const mcp::ToolCall& call, const ContextInput& in) {
  auto query = checkedQuery(in.Query);
  if (!query) return std::unexpected(query.error());
  if (auto ok = validateScope(in.Project, in.Collection, in.Provider); !ok) return std::unexpected(ok.error());
  auto limit = checkedRange(in.Limit, 4, 1, 50, "limit must be between 1 and 50");
  if (!limit) return std::unexpected(limit.error());
  auto budget = checkedRange(in.MaxChars, 6000, 1000, 100000, "max_chars must be between 1000 and 100000");
  if (!budget) return std::unexpected(budget.error());

  autosync::Report report = st.sync();
  auto read = prepareRead(st, call, *query, in.AlternateQueries, in.Project, in.Collection, in.AllProjects);
  if (!read) return std::unexpected(read.error());
  const std::shared_ptr<const archive::Store>& store = read->archive.store;
  const search::SearchIndex* index = read->archive.index.get();
  const ReadScope& scope = read->scope;

  ScopedResults found;
  if (isGenericRecall(*query)) {
    // A bare "continue" wants the latest state of the scope, not a topic search.
    found = recentProjectFirst(store, scope.project, scope.workspaceFilter, in.Provider, *limit, scope.strict);
  } else {
    found = searchProjectFirstMany(store, index, read->queries, scope.project, scope.workspaceFilter, in.Provider,
                                   *limit, scope.strict);
    if (found.results.empty()) {
      std::vector<std::string> alternates = engineeringAlternates(*query);
      if (!alternates.empty()) {
        found = searchProjectFirstMany(store, index, alternates, scope.project, scope.workspaceFilter, in.Provider,
                                       *limit, scope.strict);
      }
    }
  }

  ContextOutput out;
  out.SchemaVersion = 1;
  out.Project = found.project;
  out.Sufficient = !found.results.empty();
  // Counted before the results are packed, so the number does not depend on the budget.
  out.ResultCount = static_cast<int>(found.results.size());
  out.Context = search::CompactContextPack(found.results, *query, *budget);
  out.Sync = std::move(report);
  out.Notice = std::string(kMCPRecallNotice);
  return out;
}

// Leaves the cache alone: the next load compares the file itself and notices if the archive has
// changed.
Result<autosync::Report> syncHistory(const serverState& st, const mcp::ToolCall&, const StatusInput&) {
  return st.sync();
}

// Looks up one cited conversation or message in the archive as it is now. Not finding it is a
// successful answer with Found left unset, while a citation that fits more than one source is an
// error, because picking one could show the wrong text.
Result<SourceOutput> getSource(const serverState& st, const mcp::ToolCall& call, const SourceInput& in) {
  if (TrimSpace(in.ConversationID).empty()) return Fail("conversation_id cannot be empty");
  if (auto ok = validateScope(in.Project, "", in.Provider); !ok) return std::unexpected(ok.error());
  if (in.WorkspaceID.size() > kMaxWorkspaceIDBytes) return Fail("workspace_id must be at most 128 characters");
  auto budget = checkedRange(in.MaxChars, 12000, 1000, 50000, "max_chars must be between 1000 and 50000");
  if (!budget) return std::unexpected(budget.error());

  auto loaded = st.cache->load();
  if (!loaded) return std::unexpected(loaded.error());
  Workspace ws = requestWorkspace(call, st.startup);

  // A citation from another project is looked up there in every workspace; without
  // one (or naming the current project) the current workspace filters.
  archive::SearchScope scope;
  scope.Collection = std::string(TrimSpace(in.Project));
  scope.WorkspaceID = std::string(TrimSpace(in.WorkspaceID));
  // With the current workspace "a" and ID "w1", an empty project or "a" filters by "w1", and "b"
  // leaves the workspace open. An ID given by the caller is kept in each of these cases.
  if (scope.WorkspaceID.empty() && (scope.Collection.empty() || scope.Collection == ws.name)) {
    scope.WorkspaceID = ws.id;
  }
  scope.Provider = std::string(TrimSpace(in.Provider));

  archive::SourceMatch match = archive::FindSourceScoped(loaded->store.get(), in.ConversationID, in.MessageID, scope);
  if (match.Ambiguous) {
    return Fail("conversation_id is ambiguous; provide provider and project from the Kest citation");
  }
  SourceOutput out;
  if (!match.Found) return out;

  out.Found = true;
  out.Provider = match.Conv.Provider;
  out.Collection = match.Conv.Collection;
  out.ConversationID = match.Conv.ID;
  out.Title = match.Conv.Title;
  out.ImportDigest = match.Conv.SourceID;
  out.Notice = std::string(kSourceNotice);

  // The span only points into match.Messages, so match must stay alive and unchanged until the
  // loop is done.
  std::span<const archive::Message> messages(match.Messages);
  // Only a request for the whole conversation is cut to its last messages; when a message is
  // named, what the lookup returned is kept as it is.
  if (in.MessageID.empty() && messages.size() > kSourceTailMessages) {
    messages = messages.last(kSourceTailMessages);
    out.Truncated = true;
  }
  // The budget counts bytes of message text only, not IDs, roles or times. With a budget of 1000
  // and messages of 600 and 700 bytes, the first goes in whole, 400 bytes remain, and the second
  // is cut to at most 400 and ends the loop.
  std::int64_t used = 0;
  for (const archive::Message& m : messages) {
    const std::int64_t remaining = *budget - used;
    // Reached when the messages so far filled the budget exactly and another one follows. Texts of
    // 600 and 400 bytes with nothing after them fit into 1000 and are not reported as truncated.
    if (remaining <= 0) {
      out.Truncated = true;
      break;
    }
    search::Evidence e{m.ID, m.Role, m.Text, m.CreatedAt};
    const bool cut = static_cast<std::int64_t>(m.Text.size()) > remaining;
    if (cut) e.Text = std::string(search::truncateUTF8(m.Text, remaining));
    used += static_cast<std::int64_t>(e.Text.size());
    out.Messages.push_back(toJson(e));
    // Stops here even if the cut left a few bytes unused; otherwise a later message could slip in
    // behind an incomplete one.
    if (cut) {
      out.Truncated = true;
      break;
    }
  }
  return out;
}

Result<archive::WriteResult> importHistory(const serverState& st, const mcp::ToolCall& call, const ImportInput& in) {
  const std::string path(TrimSpace(in.Path));
  if (path.empty()) return Fail("path cannot be empty");
  std::string format(TrimSpace(in.Format));
  if (format.empty()) format = "auto";
  Workspace ws = requestWorkspace(call, st.startup);
  WriteTarget target = writeScope(in.Project, ws.name, ws.id);
  // A relative path is opened as it stands, that is against this process's working
  // directory, not against the client's root.
  auto result = imports::ImportIntoWorkspace(st.archivePath, path, format, target.project, target.workspaceID);
  if (!result) return std::unexpected(result.error());
  // The import changed the file without the cache knowing. A failed import returns above and keeps
  // the cached archive, which the next load compares with the file anyway.
  st.cache->invalidate();
  return result;
}

// Passes text, title and source on as given, so an error about them comes from
// archive::RememberInWorkspace.
Result<archive::WriteResult> rememberMemory(const serverState& st, const mcp::ToolCall& call,
                                            const RememberInput& in) {
  Workspace ws = requestWorkspace(call, st.startup);
  WriteTarget target = writeScope(in.Project, ws.name, ws.id);
  auto result = archive::RememberInWorkspace(st.archivePath, in.Text, in.Title, target.project, target.workspaceID,
                                             in.Source);
  if (!result) return std::unexpected(result.error());
  st.cache->invalidate();
  return result;
}

Result<ListMemoriesOutput> listMemories(const serverState& st, const mcp::ToolCall& call,
                                        const ListMemoriesInput& in) {
  if (auto ok = validateScope(in.Project, "", in.Provider); !ok) return std::unexpected(ok.error());
  auto limit = checkedRange(in.Limit, 20, 1, 100, "limit must be between 1 and 100");
  if (!limit) return std::unexpected(limit.error());

  auto loaded = st.cache->load();
  if (!loaded) return std::unexpected(loaded.error());
  Workspace ws = requestWorkspace(call, st.startup);

  archive::SearchScope scope;
  // With all projects asked for, a project named in the call is ignored: both fields stay empty,
  // and so does the project in the output.
  if (!in.AllProjects) {
    scope.Collection = firstNonEmpty({in.Project, ws.name});
    // Also for another project named: memories written there carry no workspace and
    // pass the filter, while that project's transcripts of other folders do not.
    scope.WorkspaceID = ws.id;
  }
  scope.Provider = std::string(TrimSpace(in.Provider));
  // By default only what users created through these tools.
  if (scope.Provider.empty() && !in.AllSources) scope.Provider = std::string(kUserProvider);

  ListMemoriesOutput out;
  out.Project = scope.Collection;
  out.Items = archive::ListMemories(loaded->store.get(), scope, *limit);
  // Counts the items in this answer, which the limit may have cut short.
  out.Count = static_cast<int>(out.Items.size());
  out.Notice = std::string(kListNotice);
  return out;
}

// The provider is fixed rather than taken from the input, which keeps the update to memories
// stored under kUserProvider; a conversation from another provider is outside the scope.
Result<archive::ManageResult> updateMemory(const serverState& st, const mcp::ToolCall& call,
                                           const UpdateMemoryInput& in) {
  if (auto ok = validateScope(in.Project, "", kUserProvider); !ok) return std::unexpected(ok.error());
  if (in.WorkspaceID.size() > kMaxWorkspaceIDBytes) return Fail("workspace_id must be at most 128 characters");
  Workspace ws = requestWorkspace(call, st.startup);
  archive::SearchScope scope = manageScope(in.Project, in.WorkspaceID, ws);
  scope.Provider = std::string(kUserProvider);
  auto result = archive::UpdateMemory(st.archivePath, in.ConversationID, in.Text, in.Title, scope);
  if (!result) return std::unexpected(result.error());
  st.cache->invalidate();
  return result;
}

// Unlike updateMemory, takes the provider from the caller, so the scope is not tied to
// kUserProvider and a conversation from another provider can be named as well.
Result<archive::ManageResult> forgetMemory(const serverState& st, const mcp::ToolCall& call, const ForgetInput& in) {
  if (auto ok = validateScope(in.Project, "", in.Provider); !ok) return std::unexpected(ok.error());
  if (in.WorkspaceID.size() > kMaxWorkspaceIDBytes) return Fail("workspace_id must be at most 128 characters");
  Workspace ws = requestWorkspace(call, st.startup);
  archive::SearchScope scope = manageScope(in.Project, in.WorkspaceID, ws);
  scope.Provider = std::string(TrimSpace(in.Provider));
  auto result = archive::Forget(st.archivePath, in.ConversationID, scope);
  if (!result) return std::unexpected(result.error());
  st.cache->invalidate();
  return result;
}

Result<archive::WriteResult> saveSession(const serverState& st, const mcp::ToolCall& call,
                                         const SaveSessionInput& in) {
  // Exactly kMaxSessionTurns messages still pass. The text repeats the limit as a number and has
  // to follow the constant.
  if (in.Messages.size() > kMaxSessionTurns) return Fail("messages cannot exceed 200 turns");
  Workspace ws = requestWorkspace(call, st.startup);
  WriteTarget target = writeScope(in.Project, ws.name, ws.id);
  auto result = archive::SaveSessionInWorkspace(st.archivePath, in.SessionID, in.Title, target.project,
                                                target.workspaceID, in.Source, in.Messages);
  if (!result) return std::unexpected(result.error());
  st.cache->invalidate();
  return result;
}

// The counts, providers and projects cover the whole archive; only CurrentProject depends on who
// is calling. The sync runs before the load so that the numbers include what it brought in.
Result<StatusOutput> status(const serverState& st, const mcp::ToolCall& call, const StatusInput&) {
  autosync::Report report = st.sync();
  auto loaded = st.cache->load();
  if (!loaded) return std::unexpected(loaded.error());
  archive::Summary summary = archive::Summarize(loaded->store.get());
  // The set drops duplicates and sorts the names: the collections "b", "a", "" and "b" are listed
  // as "a" and "b". A conversation without a project adds no name here.
  std::set<std::string> projects;
  for (const archive::Conversation& c : loaded->store->Conversations) {
    if (!c.Collection.empty()) projects.insert(c.Collection);
  }
  Workspace ws = requestWorkspace(call, st.startup);

  StatusOutput out;
  out.Connected = true;
  out.CurrentProject = ws.name;
  out.Conversations = summary.Conversations;
  out.Messages = summary.Messages;
  out.Providers = std::move(summary.Providers);
  out.Projects.assign(projects.begin(), projects.end());
  out.Sync = std::move(report);
  return out;
}

}  // namespace kest::memorymcp
