#include "memorymcp/handlers.h"

#include <set>

#include "archive/compact.h"
#include "archive/views.h"
#include "archive/scope.h"
#include "base/text.h"
#include "memorymcp/query_fallback.h"
#include "memorymcp/scope.h"

namespace kest::memorymcp {

namespace {

constexpr std::size_t kMaxQueryRunes = 2000;

// The query trimmed, or the error for an empty or overlong one.
Result<std::string> checkedQuery(std::string_view query) {
  std::string_view q = TrimSpace(query);
  if (q.empty()) return Fail("query cannot be empty");
  if (RuneCount(q) > kMaxQueryRunes) return Fail("query must be at most 2000 characters");
  return std::string(q);
}

// A count field: 0 means "not given" and takes the default; anything else must be
// within [min, max].
Result<int> checkedRange(std::int64_t value, int fallback, int min, int max, std::string message) {
  if (value == 0) return fallback;
  if (value < min || value > max) return Fail(std::move(message));
  return static_cast<int>(value);
}

// What a search or recall needs once the sync ran: the archive and the call's
// read scope and query list.
struct preparedRead {
  LoadedArchive archive;
  ReadScope scope;
  std::vector<std::string> queries;
};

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

Error notAvailableYet() { return Error("not available yet"); }

}  // namespace

Result<SearchOutput> searchMemory(const serverState& st, const mcp::ToolCall& call, const SearchInput& in) {
  auto query = checkedQuery(in.Query);
  if (!query) return std::unexpected(query.error());
  if (auto ok = validateScope(in.Project, in.Collection, in.Provider); !ok) return std::unexpected(ok.error());
  auto limit = checkedRange(in.Limit, 4, 1, 50, "limit must be between 1 and 50");
  if (!limit) return std::unexpected(limit.error());

  autosync::Report report = st.sync();
  auto read = prepareRead(st, call, *query, in.AlternateQueries, in.Project, in.Collection, in.AllProjects);
  if (!read) return std::unexpected(read.error());
  const std::shared_ptr<const archive::Store>& store = read->archive.store;
  const archive::SearchIndex* index = read->archive.index.get();
  const ReadScope& scope = read->scope;

  ScopedResults found = searchProjectFirstMany(store, index, read->queries, scope.project, scope.workspaceFilter,
                                               in.Provider, *limit, scope.strict);
  if (found.results.empty()) {
    std::vector<std::string> alternates = engineeringAlternates(*query);
    if (!alternates.empty()) {
      found = searchProjectFirstMany(store, index, alternates, scope.project, scope.workspaceFilter, in.Provider,
                                     *limit, scope.strict);
    }
  }
  if (found.results.empty() && isGenericRecall(*query)) {
    found = recentProjectFirst(store, scope.project, scope.workspaceFilter, in.Provider, *limit, scope.strict);
  }

  auto [views, truncated] = archive::ViewsBounded(found.results, kSearchEvidenceBudget);
  SearchOutput out;
  out.SchemaVersion = 1;
  out.Query = *query;
  out.Project = found.project;
  for (const archive::ResultView& view : views) out.Results.push_back(toJson(view));
  out.Sufficient = !out.Results.empty();
  out.Sync = std::move(report);
  out.Notice = std::string(kSearchNotice);
  out.Truncated = truncated;
  return out;
}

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
  const archive::SearchIndex* index = read->archive.index.get();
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
  out.ResultCount = static_cast<int>(found.results.size());
  out.Context = archive::CompactContextPack(found.results, *query, *budget);
  out.Sync = std::move(report);
  out.Notice = std::string(kMCPRecallNotice);
  return out;
}

Result<autosync::Report> syncHistory(const serverState& st, const mcp::ToolCall&, const StatusInput&) {
  return st.sync();
}

Result<SourceOutput> getSource(const serverState&, const mcp::ToolCall&, const SourceInput&) {
  return std::unexpected(notAvailableYet());
}

Result<archive::WriteResult> importHistory(const serverState&, const mcp::ToolCall&, const ImportInput&) {
  return std::unexpected(notAvailableYet());
}

Result<archive::WriteResult> rememberMemory(const serverState&, const mcp::ToolCall&, const RememberInput&) {
  return std::unexpected(notAvailableYet());
}

Result<ListMemoriesOutput> listMemories(const serverState&, const mcp::ToolCall&, const ListMemoriesInput&) {
  return std::unexpected(notAvailableYet());
}

Result<archive::ManageResult> updateMemory(const serverState&, const mcp::ToolCall&, const UpdateMemoryInput&) {
  return std::unexpected(notAvailableYet());
}

Result<archive::ManageResult> forgetMemory(const serverState&, const mcp::ToolCall&, const ForgetInput&) {
  return std::unexpected(notAvailableYet());
}

Result<archive::WriteResult> saveSession(const serverState&, const mcp::ToolCall&, const SaveSessionInput&) {
  return std::unexpected(notAvailableYet());
}

Result<StatusOutput> status(const serverState& st, const mcp::ToolCall& call, const StatusInput&) {
  autosync::Report report = st.sync();
  auto loaded = st.cache->load();
  if (!loaded) return std::unexpected(loaded.error());
  archive::Summary summary = archive::Summarize(loaded->store.get());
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
