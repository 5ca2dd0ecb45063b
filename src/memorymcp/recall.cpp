/*
 * Answers a recall from the archive by trying a lookup inside one project and, if the caller
 * permits, repeating it over all projects. Indexed search and latest turns share that widening
 * through one template and differ in the callable they hand to it. The browser path loads the
 * archive, chooses between the two by the query's wording, retries an empty search with
 * paraphrases, and packs the hits into a context text.
 */
#include "memorymcp/recall.h"

#include "memorymcp/cache.h"
#include "memorymcp/outputs.h"
#include "memorymcp/query_fallback.h"
#include "search/compact.h"

namespace kest::memorymcp {

namespace {

archive::SearchScope scopeOf(int limit, std::string_view project, std::string_view workspaceID,
                             std::string_view provider) {
  return archive::SearchScope{limit, std::string(project), std::string(workspaceID), std::string(provider)};
}

// Runs find in the project first and, when allowed, in every project.
template <typename Find>
ScopedResults projectFirst(std::string_view project, std::string_view workspaceID, std::string_view provider,
                           int limit, bool strict, Find find) {
  // With no project this step is skipped even when strict is set, so a strict call without a
  // project still searches everywhere.
  if (!project.empty()) {
    std::vector<search::SearchResult> found = find(scopeOf(limit, project, workspaceID, provider));
    // A strict miss returns an empty list under the project's name, which tells it apart from a
    // widened result, whose project is empty.
    if (!found.empty() || strict) return ScopedResults{std::move(found), std::string(project)};
  }
  // The workspace is blanked along with the project, while the provider filter and the limit still
  // apply to the wide pass.
  return ScopedResults{find(scopeOf(limit, "", "", provider)), ""};
}

}  // namespace

// Only project is optional, matching toJson, which leaves it out when empty. A key added or
// dropped here needs the same change there.
mcp::Schema ContextOutput::JsonSchema() {
  using mcp::Schema;
  return Schema::Object()
      .Required("schema_version", Schema::Integer())
      .Property("project", Schema::String())
      .Required("sufficient_evidence", Schema::Boolean())
      .Required("result_count", Schema::Integer())
      .Required("context", Schema::String())
      .Required("sync", reportSchema())
      .Required("notice", Schema::String());
}

JsonValue toJson(const ContextOutput& o) {
  JsonValue v = JsonValue::Object().Set("schema_version", o.SchemaVersion);
  if (!o.Project.empty()) v.Set("project", o.Project);
  v.Set("sufficient_evidence", o.Sufficient);
  v.Set("result_count", o.ResultCount);
  v.Set("context", o.Context);
  v.Set("sync", toJson(o.Sync));
  v.Set("notice", o.Notice);
  return v;
}

ScopedResults searchProjectFirstMany(const std::shared_ptr<const archive::Store>&,
                                     const search::SearchIndex* index,
                                     std::span<const std::string> queries, std::string_view project,
                                     std::string_view workspaceID, std::string_view provider, int limit,
                                     bool strict) {
  return projectFirst(project, workspaceID, provider, limit, strict, [&](const archive::SearchScope& scope) {
    // A null index counts as finding nothing, so a non-strict call goes through both passes and
    // ends empty with no project name.
    if (index == nullptr) return std::vector<search::SearchResult>{};
    return index->SearchMany(queries, scope);
  });
}

ScopedResults recentProjectFirst(const std::shared_ptr<const archive::Store>& store, std::string_view project,
                                 std::string_view workspaceID, std::string_view provider, int limit, bool strict) {
  return projectFirst(project, workspaceID, provider, limit, strict,
                      [&](const archive::SearchScope& scope) { return search::Continuation(store, scope); });
}

Result<ContextOutput> RecallScoped(const std::string& archivePath, std::string_view query, std::string_view project,
                                   std::string_view workspaceID, int budget) {
  constexpr int kLimit = 4;
  archiveCache cache(archivePath, /*watchChanges=*/false);
  auto loaded = cache.load();
  if (!loaded) return std::unexpected(loaded.error());
  const std::shared_ptr<const archive::Store>& store = loaded->store;
  // This pointer is borrowed from loaded, which therefore has to stay in scope until the searches
  // below are done.
  const search::SearchIndex* index = loaded->index.get();

  auto queries = recallQueries(query, {});
  if (!queries) return std::unexpected(queries.error());

  ScopedResults found;
  if (isGenericRecall(query)) {
    // A generic query has no topic words to match, so the latest turns stand in for search hits.
    found = recentProjectFirst(store, project, workspaceID, "", kLimit, true);
  } else {
    found = searchProjectFirstMany(store, index, *queries, project, workspaceID, "", kLimit, true);
    if (found.results.empty()) {
      std::vector<std::string> alternates = engineeringAlternates(query);
      // Paraphrases run only after the user's own words found nothing, so they cannot displace
      // direct hits. This guard avoids a second search with an empty query list.
      if (!alternates.empty()) {
        found = searchProjectFirstMany(store, index, alternates, project, workspaceID, "", kLimit, true);
      }
    }
  }

  ContextOutput out;
  out.SchemaVersion = 1;
  // The requested project equals found.project here, because these strict lookups never widen away
  // from a named project.
  out.Project = std::string(project);
  out.Sufficient = !found.results.empty();
  out.ResultCount = static_cast<int>(found.results.size());
  // The pack receives the user's original query even when a paraphrase produced the results.
  out.Context = search::CompactContextPack(found.results, query, budget);
  out.Notice = std::string(kBrowserRecallNotice);
  return out;
}

}  // namespace kest::memorymcp
