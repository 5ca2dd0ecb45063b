// mcp_bench: the memory server's search path on a large archive.
//   mcp_bench [conversations=20000] [messages=50] [--file PATH] [--runs N] [--no-fts]
//   mcp_bench --big-message [--runs N] [--kest PATH]
// Works on a copy in a temporary folder (a synthetic archive from
// bench/archive_gen.h unless --file is given) and prints:
//   - the first kest_search_memory of a fresh server (archive load with a valid
//     index cache on disk) against `grep -c` of one term over the archive file;
//   - later calls with nothing changed (they must not reload, rehash or rebuild)
//     against SQLite FTS5 on the same messages and queries, as medians;
//   - the first call after one remembered memory (an incremental refresh).
// --big-message measures a store of one 8 MiB message instead (see bigMessage).
// Calls go through the server's own tool path: argument check, sync step (an
// empty home), handler, output check and JSON.
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "archive/scope.h"
#include "archive/write.h"
#include "archive_gen.h"
#include "memorymcp/cache.h"
#include "memorymcp/instructions.h"
#include "memorymcp/state.h"
#include "memorymcp/tools.h"
#include "base/text.h"
#include "search/index_disk.h"
#include "search/tokenize.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using kest::JsonValue;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double ms(double s) { return s * 1000; }

// Wall time of `grep -c term path`. The count goes to a file: with its output on
// /dev/null GNU grep stops at the first match.
double grepSeconds(const std::string& term, const std::string& path, const std::string& out) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv = {const_cast<char*>("grep"), const_cast<char*>("-c"), const_cast<char*>(term.c_str()),
                             const_cast<char*>(path.c_str()), nullptr};
  auto start = Clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, "grep", &fa, nullptr, argv.data(), environ) != 0) std::abort();
  int status = 0;
  ::waitpid(pid, &status, 0);
  double s = since(start);
  posix_spawn_file_actions_destroy(&fa);
  return s;
}

// A memory server as `kest mcp` builds it, with the state kept in reach.
struct benchServer {
  std::shared_ptr<kest::memorymcp::serverState> state;
  std::unique_ptr<kest::mcp::Server> server;

  benchServer(const std::string& archive, const std::string& home) {
    state = std::make_shared<kest::memorymcp::serverState>();
    state->archivePath = archive;
    state->home = home;
    state->cache = kest::memorymcp::newArchiveCache(archive);
    state->sync = kest::memorymcp::makeSyncStep(archive, home, state->cache.get());
    server = std::make_unique<kest::mcp::Server>(kest::mcp::Implementation{"kest-memory", "bench"},
                                                 std::string(kest::memorymcp::kInstructions));
    if (!kest::memorymcp::registerTools(*server, state)) std::abort();
  }

  // Time of the last call's argument check and of writing its result as JSON.
  double checkSeconds = 0, writeSeconds = 0;

  // Runs one search call; returns the number of results.
  int search(const std::string& query, int limit = 0) {
    JsonValue args = JsonValue::Object().Set("query", query).Set("all_projects", true);
    if (limit > 0) args.Set("limit", limit);
    JsonValue params = JsonValue::Object().Set("name", "kest_search_memory").Set("arguments", std::move(args));
    auto start = Clock::now();
    auto checked = server->CheckToolCall(params);
    checkSeconds = since(start);
    if (!checked) std::abort();
    kest::mcp::ClientSession session;
    session.capabilities = JsonValue::Object();
    kest::mcp::ToolCall call("kest_search_memory", checked->second, session, kest::Context::Background(), nullptr);
    JsonValue result = server->RunTool(*checked->first, call);
    if (result.GetBool("isError")) {
      std::fprintf(stderr, "search failed: %s\n", kest::WriteJson(result).c_str());
      std::abort();
    }
    start = Clock::now();
    std::string text = kest::WriteJson(result);  // what goes on the wire
    writeSeconds = since(start);
    return static_cast<int>(result.GetObject("structuredContent").GetArray("results").size());
  }
};

std::vector<std::string> benchQueries() {
  const auto& words = kest::bench::vocabulary();
  std::vector<std::string> q = {"archive error",      "timeout retry",     "mutex deadline thread",
                                "config server",      "café",              "résumé pointer",
                                "lock file path",     "request response",  "vector string",
                                "build test failing", "client timeout",    "memory index search"};
  for (std::size_t i = 60; i < 60 + 8 * 97; i += 97) q.push_back(words[i] + " " + words[i + 13]);
  return q;
}

// The mixed set for the warm figure: absent and rare words, common words alone,
// two to five terms, quoted phrases.
std::vector<std::string> mixedQueries() {
  return {"zephyr",
          "kubernetes upgrade",
          "errorf",
          "quoted nil",
          "archive",
          "memory",
          "timeout",
          "café",
          "archive error",
          "timeout retry",
          "config server",
          "request response",
          "vector string",
          "mutex deadline thread",
          "lock file path",
          "build test failing",
          "memory index search thread",
          "why is the client timeout failing",
          "request response timeout retry lock",
          "the config server returns error",
          "\"archive error\"",
          "\"lock file\"",
          "\"returns the error\"",
          "\"client timeout retry\""};
}

// The query's words for FTS5: lower-cased runs of letters and digits that are not
// stop words or single characters, each quoted, joined by OR (all of the query's
// terms may rank a message, as in ours).
std::string orMatch(const std::string& query) {
  std::string out, word;
  auto flush = [&] {
    if (kest::RuneCount(word) > 1 && !kest::search::isStopWord(word)) out += (out.empty() ? "\"" : " OR \"") + word + "\"";
    word.clear();
  };
  const std::string lower = kest::ToLower(query);
  for (std::size_t i = 0; i < lower.size();) {
    kest::DecodedRune d = kest::DecodeRune(lower, i);
    if (kest::IsLetter(d.rune) || kest::IsNumber(d.rune)) word.append(lower, i, d.width);
    else flush();
    i += d.width;
  }
  flush();
  return out;
}

// FTS5 over every message text, queried with the same words (all required).
struct ftsIndex {
  sqlite3* db = nullptr;
  sqlite3_stmt* stmt = nullptr;
  sqlite3_stmt* ranked = nullptr;  // bm25() top 10

  double build(const kest::archive::Store& store, const std::string& path) {
    auto start = Clock::now();
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::abort();
    sqlite3_exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "CREATE VIRTUAL TABLE m USING fts5(text)", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO m(text) VALUES(?)", -1, &ins, nullptr);
    for (const auto& c : store.Conversations) {
      for (const auto& m : c.Messages) {
        sqlite3_bind_text(ins, 1, m.Text.data(), static_cast<int>(m.Text.size()), SQLITE_STATIC);
        sqlite3_step(ins);
        sqlite3_reset(ins);
      }
    }
    sqlite3_finalize(ins);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db, "SELECT rowid, text FROM m WHERE m MATCH ? ORDER BY rank LIMIT 4", -1, &stmt, nullptr);
    sqlite3_prepare_v2(db, "SELECT rowid, text FROM m WHERE m MATCH ?1 ORDER BY bm25(m) LIMIT 10", -1, &ranked,
                       nullptr);
    return since(start);
  }

  int query(const std::string& words) {
    std::string match;
    for (const std::string& w : kest::Fields(words)) {
      if (!match.empty()) match += ' ';
      match += '"' + w + '"';
    }
    sqlite3_bind_text(stmt, 1, match.c_str(), -1, SQLITE_TRANSIENT);
    int rows = 0;
    std::size_t bytes = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      ++rows;
      bytes += static_cast<std::size_t>(sqlite3_column_bytes(stmt, 1));
    }
    sqlite3_reset(stmt);
    return rows + static_cast<int>(bytes & 0);
  }

  int top10(const std::string& match) {
    if (match.empty()) return 0;
    sqlite3_bind_text(ranked, 1, match.c_str(), -1, SQLITE_TRANSIENT);
    int rows = 0;
    while (sqlite3_step(ranked) == SQLITE_ROW) ++rows;
    sqlite3_reset(ranked);
    return rows;
  }

  ~ftsIndex() {
    if (ranked) sqlite3_finalize(ranked);
    if (stmt) sqlite3_finalize(stmt);
    if (db) sqlite3_close(db);
  }
};

void printStats(const char* what, const kest::memorymcp::CacheStats& s) {
  std::printf("  %-34s hashes %d, parses %d, disk index reads %d, builds %d, refreshes %d\n", what, s.hashes,
              s.parses, s.diskIndexReads, s.builds, s.refreshes);
}

// The peak resident memory of this process, in bytes, since the last reset.
double peakBytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::atof(line.c_str() + 6) * 1024;
  }
  return 0;
}

// Sets the peak resident memory back to what is resident now.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// --big-message: one conversation holding one 8 MiB message. A search call of a
// fresh server (archive load included) against a whole `kest memory search`
// process on the same archive: wall time and the memory each adds at its peak.
int bigMessage(const fs::path& tmp, const std::string& kest, int runs) {
  const std::string archive = (tmp / "archive.json").string();
  const std::string home = (tmp / "home").string();
  {
    kest::archive::Store s;
    kest::archive::Conversation c;
    c.ID = "big";
    c.Provider = "codex";
    c.Collection = "project-1";
    c.Title = "one big message";
    std::mt19937_64 rng(5);
    const auto& words = kest::bench::vocabulary();
    std::string text;
    while (text.size() < (8u << 20)) {
      text.append(words[rng() % words.size()]);
      text.push_back(rng() % 16 == 0 ? '\n' : ' ');
    }
    c.Messages.push_back(kest::archive::Message{"m0", "assistant", std::move(text), {}});
    s.Conversations.push_back(std::move(c));
    if (auto r = kest::archive::Save(archive, &s); !r) {
      std::fprintf(stderr, "%s\n", r.error().message().c_str());
      return 1;
    }
  }
  const std::string query = "archive error timeout";
  std::vector<double> serverTimes, serverPeaks, cliTimes, cliPeaks;
  for (int r = -1; r < runs; ++r) {  // the first round writes the index cache and is not counted
    if (r == 0) serverTimes.clear(), serverPeaks.clear(), cliTimes.clear(), cliPeaks.clear();
    const double before = peakBytes();
    resetPeak();
    const double base = peakBytes();
    auto t = Clock::now();
    {
      benchServer fresh(archive, home);
      if (fresh.search(query) < 1) std::abort();
    }
    serverTimes.push_back(since(t));
    serverPeaks.push_back(peakBytes() - base);
    (void)before;

    std::vector<char*> argv = {const_cast<char*>(kest.c_str()), const_cast<char*>("memory"), const_cast<char*>("search"),
                               const_cast<char*>("--all-projects"), const_cast<char*>("--store"),
                               const_cast<char*>(archive.c_str()), const_cast<char*>(query.c_str()), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    t = Clock::now();
    pid_t pid;
    if (posix_spawn(&pid, kest.c_str(), &fa, nullptr, argv.data(), environ) != 0) {
      std::fprintf(stderr, "cannot run %s\n", kest.c_str());
      return 1;
    }
    int status = 0;
    struct rusage usage {};
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    cliTimes.push_back(since(t));
    cliPeaks.push_back(static_cast<double>(usage.ru_maxrss) * 1024);
    posix_spawn_file_actions_destroy(&fa);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "kest memory search failed\n");
      return 1;
    }
  }
  std::printf("one conversation, one 8 MiB message, query \"%s\", %d runs, valid index cache:\n", query.c_str(), runs);
  std::printf("  kest_search_memory, fresh server:  %8.1f ms, peak grows by %6.1f MB\n", ms(median(serverTimes)),
              median(serverPeaks) / 1e6);
  std::printf("  kest memory search, whole process: %8.1f ms, peak %6.1f MB\n", ms(median(cliTimes)),
              median(cliPeaks) / 1e6);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int conversations = 20000, messages = 50, runs = 5;
  bool fts = true;
  std::string file;
  std::string kest = (fs::path(argv[0]).parent_path().parent_path() / "kest").string();
  bool big = false;
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--file" && i + 1 < argc) file = argv[++i];
    else if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else if (a == "--no-fts") fts = false;
    else if (a == "--big-message") big = true;
    else if (a == "--kest" && i + 1 < argc) kest = argv[++i];
    else if (positional++ == 0) conversations = std::atoi(a.c_str());
    else messages = std::atoi(a.c_str());
  }

  fs::path tmp = fs::temp_directory_path() / ("kest-mcp-bench-" + std::to_string(::getpid()));
  fs::create_directories(tmp / "home");
  if (big) {
    const int status = bigMessage(tmp, kest, runs);
    std::error_code ec;
    fs::remove_all(tmp, ec);
    return status;
  }
  const std::string archive = (tmp / "archive.json").string();
  const std::string home = (tmp / "home").string();
  if (file.empty()) {
    std::printf("generating %d conversations x %d messages...\n", conversations, messages);
    kest::archive::Store s = kest::bench::GenerateArchive(conversations, messages);
    if (auto r = kest::archive::Save(archive, &s); !r) {
      std::fprintf(stderr, "%s\n", r.error().message().c_str());
      return 1;
    }
  } else {
    fs::copy_file(file, archive);
  }
  const double mb = static_cast<double>(fs::file_size(archive)) / 1e6;
  std::printf("archive: %s, %.1f MB\n\n", archive.c_str(), mb);
  const std::vector<std::string> queries = benchQueries();

  // grep reads the file through the page cache, as the server does.
  const std::string grepOut = (tmp / "grep.out").string();
  grepSeconds("deadline", archive, grepOut);
  double grep = 1e300;
  for (int i = 0; i < 3; ++i) grep = std::min(grep, grepSeconds("deadline", archive, grepOut));

  // Pieces of a first load, each on its own.
  auto t = Clock::now();
  auto digest = kest::memorymcp::hashFile(archive);
  const double hashS = since(t);
  t = Clock::now();
  auto loaded = kest::archive::Load(archive);
  const double loadS = since(t);
  if (!digest || !loaded) return 1;
  auto store = std::make_shared<const kest::archive::Store>(std::move(*loaded));
  std::size_t messageCount = 0;
  for (const auto& c : store->Conversations) messageCount += c.Messages.size();
  t = Clock::now();
  auto built = kest::search::NewSearchIndex(store);
  const double buildS = since(t);
  t = Clock::now();
  (void)built->Save(archive);
  const double saveS = since(t);
  built.reset();
  t = Clock::now();
  auto disk = kest::search::LoadSearchIndex(archive, store);
  const double diskS = since(t);
  if (!disk) {
    std::fprintf(stderr, "index cache not readable: %s\n", disk.error().message().c_str());
    return 1;
  }
  disk->reset();

  std::printf("%zu messages in %zu conversations\n", messageCount, store->Conversations.size());
  std::printf("pieces: hash %.0f ms, archive load %.0f ms, index build %.0f ms, index save %.0f ms, "
              "index cache load %.0f ms\n\n",
              ms(hashS), ms(loadS), ms(buildS), ms(saveS), ms(diskS));

  // What the first call spends in the archive cache: hash and parse at once, then
  // the index cache.
  double firstLoad = 0;
  {
    kest::memorymcp::archiveCache cache(archive);
    t = Clock::now();
    if (!cache.load()) return 1;
    firstLoad = since(t);
  }

  // 1. The first call of a fresh server, the index cache on disk being valid.
  double first = 0;
  std::vector<double> warm;
  std::vector<double> warmFirstQuery, checkTimes, writeTimes;
  {
    benchServer fresh(archive, home);
    t = Clock::now();
    int n = fresh.search(queries[0]);
    first = since(t);
    std::printf("first kest_search_memory:  %8.1f ms (%d results)\n", ms(first), n);
    std::printf("grep -c deadline:          %8.1f ms\n", ms(grep));
    std::printf("  ratio first / grep:       %8.2f   (target <= 3)\n", first / grep);
    std::printf("  of which the cache load:  %8.1f ms (measured in a fresh cache of its own)\n", ms(firstLoad));
    printStats("after the first call:", fresh.state->cache->stats());

    // 2. Later calls with nothing changed.
    auto before = fresh.state->cache->stats();
    for (int r = 0; r < runs; ++r) {
      for (const std::string& q : queries) {
        t = Clock::now();
        fresh.search(q);
        warm.push_back(since(t));
        checkTimes.push_back(fresh.checkSeconds);
        writeTimes.push_back(fresh.writeSeconds);
      }
    }
    auto after = fresh.state->cache->stats();
    std::printf("\nwarm kest_search_memory:   median %7.3f ms over %zu calls\n", ms(median(warm)), warm.size());
    {
      std::vector<double> syncT, loadT, searchT;
      for (int r = 0; r < runs; ++r) {
        for (const std::string& q : queries) {
          t = Clock::now();
          fresh.state->sync();
          syncT.push_back(since(t));
          t = Clock::now();
          auto got = fresh.state->cache->load();
          loadT.push_back(since(t));
          t = Clock::now();
          std::vector<std::string> list = {q};
          got->index->SearchMany(list, kest::archive::SearchScope{4, "", "", ""});
          searchT.push_back(since(t));
        }
      }
      std::printf("  of which: sync step %.3f ms, cache load %.3f ms, SearchMany %.3f ms (medians)\n",
                  ms(median(syncT)), ms(median(loadT)), ms(median(searchT)));
      std::printf("            argument check %.3f ms, result to JSON %.3f ms (medians)\n", ms(median(checkTimes)),
                  ms(median(writeTimes)));
    }
    printStats("during the warm calls (delta):",
               kest::memorymcp::CacheStats{after.hashes - before.hashes, after.parses - before.parses,
                                           after.diskIndexReads - before.diskIndexReads,
                                           after.builds - before.builds, after.refreshes - before.refreshes});

    if (fts) {
      ftsIndex f;
      double ftsBuild = f.build(*store, (tmp / "fts.db").string());
      std::vector<double> ftsTimes;
      for (int r = 0; r < runs; ++r) {
        for (const std::string& q : queries) {
          t = Clock::now();
          f.query(q);
          ftsTimes.push_back(since(t));
        }
      }
      std::printf("SQLite FTS5 query:         median %7.3f ms (index built in %.0f ms)\n", ms(median(ftsTimes)),
                  ms(ftsBuild));
      std::printf("  ratio kest / FTS5:        %8.2f   (target <= 1)\n", median(warm) / median(ftsTimes));

      // The mixed set, top 10 on both sides: per query the median of the runs,
      // then the median over the queries.
      std::vector<double> oursPerQuery, theirsPerQuery;
      for (const std::string& q : mixedQueries()) {
        const std::string match = orMatch(q);
        fresh.search(q, 10);
        f.top10(match);
        std::vector<double> a, b;
        for (int r = 0; r < runs; ++r) {
          t = Clock::now();
          fresh.search(q, 10);
          a.push_back(since(t));
          t = Clock::now();
          f.top10(match);
          b.push_back(since(t));
        }
        oursPerQuery.push_back(median(a));
        theirsPerQuery.push_back(median(b));
      }
      const double ours = median(oursPerQuery), theirs = median(theirsPerQuery);
      std::printf("\nwarm, %zu mixed queries, top 10 (median of per-query medians):\n", oursPerQuery.size());
      std::printf("  kest_search_memory %.3f ms, FTS5 bm25() %.3f ms, ratio %.3f (target <= 0.04)\n", ms(ours),
                  ms(theirs), ours / theirs);
      std::printf("TABLE warm-mcp-search %.3fms %.3fms %.3f <=0.04\n", ms(ours), ms(theirs), ours / theirs);
    }

    // 3. One remembered memory, as kest_remember does it: write, then invalidate.
    store.reset();
    t = Clock::now();
    auto wrote = kest::archive::RememberInWorkspace(archive, "Deploy with make release after the deadline check",
                                                    "bench memory", "project-1", "", "bench");
    const double rememberS = since(t);
    if (!wrote) {
      std::fprintf(stderr, "remember failed: %s\n", wrote.error().message().c_str());
      return 1;
    }
    fresh.state->cache->invalidate();
    before = fresh.state->cache->stats();
    t = Clock::now();
    int found = fresh.search("deploy release deadline");
    const double afterWrite = since(t);
    after = fresh.state->cache->stats();
    std::printf("\nremember (archive write):  %8.1f ms\n", ms(rememberS));
    std::printf("next kest_search_memory:   %8.1f ms (%d results)\n", ms(afterWrite), found);
    printStats("during that call (delta):",
               kest::memorymcp::CacheStats{after.hashes - before.hashes, after.parses - before.parses,
                                           after.diskIndexReads - before.diskIndexReads,
                                           after.builds - before.builds, after.refreshes - before.refreshes});
  }

  std::error_code ec;
  fs::remove_all(tmp, ec);
  return 0;
}
