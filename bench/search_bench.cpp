// search_bench: the memory's index against SQLite FTS5 on the same messages,
// measured in one run and printed as ratios.
//   search_bench [conversations=20000] [messages=50] [--file PATH] [--runs N]
//
// Without --file a synthetic archive (bench/archive_gen.h, about a million
// messages by default) is written to a temporary directory first. Its vocabulary is
// a few thousand words drawn uniformly, so it has no rare words: one message in
// 5000 gets one of 20 planted words ("zephyr0" ... "zephyr19") so that the query
// set can hold rare terms too. Both engines index the evidence texts of the same
// messages; FTS5 lives in memory (its best case) and answers a bm25()-ranked MATCH
// of the query's words joined by OR, top 20, as Search does with Limit 20.
//
// Figures (the targets in brackets):
//   build    NewSearchIndex / FTS5's inserts                          [<= 0.5]
//   first    build, save and one search (a first search without a
//            cache) / FTS5's inserts                                  [<= 0.07]
//   load     LoadSearchIndex of a valid cache / one SHA-256 over the
//            checksum's byte stream (24 bytes a posting), its floor   [<= 1.5]
//   search   median warm latency over the query set, ours / FTS5     [<= 1]
//   memory   the index's own tables / the archive file's size        [<= 1]
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "archive/store.h"
#include "archive_gen.h"
#include "base/hash.h"
#include "base/text.h"
#include "search/evidence_text.h"
#include "search/index_disk.h"
#include "search/index_format.h"
#include "search/search_index.h"
#include "search/tokenize.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace archive = kest::archive;
namespace search = kest::search;

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The best of runs.
double best(int runs, const std::function<void()>& f) {
  double b = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    f();
    b = std::min(b, since(start));
  }
  return b;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void plantRareWords(archive::Store& store) {
  std::size_t n = 0;
  for (auto& c : store.Conversations) {
    for (auto& m : c.Messages) {
      if (++n % 5000 == 0) m.Text += " zephyr" + std::to_string(n / 5000 % 20);
    }
  }
}

// The query set: rare terms, common terms and questions of two to six terms.
std::vector<std::string> querySet() {
  std::vector<std::string> q = {
      "zephyr3",
      "zephyr11",
      "zephyr15?",
      "what about zephyr19",
      "zephyr0 zephyr1",
      "archive",
      "memory",
      "thread",
      "café",
      "timeout",
      "zephyr7 deadline",
  };
  const auto& words = kest::bench::vocabulary();
  const char* fillers[] = {"why is the", "how do I fix", "what", "when does the", "the", ""};
  std::mt19937_64 rng(99);
  for (int i = 0; i < 29; ++i) {
    std::string s = fillers[rng() % 6];
    const int terms = 2 + static_cast<int>(rng() % 5);
    for (int t = 0; t < terms; ++t) {
      // Mostly the named words at the head of the vocabulary, some generated ones.
      const std::size_t pick = rng() % 3 == 0 ? rng() % words.size() : 7 + rng() % 35;
      s += (s.empty() ? "" : " ") + words[pick];
    }
    q.push_back(s + (rng() % 2 ? "?" : ""));
  }
  return q;
}

// The query's words for FTS5: lower-cased runs of letters and digits that are not
// stop words or single characters, each quoted, joined by OR.
std::string ftsMatch(const std::string& query) {
  std::string out;
  std::string word;
  auto flush = [&] {
    if (kest::RuneCount(word) > 1 && !search::isStopWord(word)) {
      out += (out.empty() ? "\"" : " OR \"") + word + "\"";
    }
    word.clear();
  };
  const std::string lower = kest::ToLower(query);
  for (std::size_t i = 0; i < lower.size();) {
    kest::DecodedRune d = kest::DecodeRune(lower, i);
    if (kest::IsLetter(d.rune) || kest::IsNumber(d.rune)) {
      word.append(lower, i, d.width);
    } else {
      flush();
    }
    i += d.width;
  }
  flush();
  return out;
}

struct Fts {
  sqlite3* db = nullptr;
  sqlite3_stmt* query = nullptr;

  ~Fts() {
    sqlite3_finalize(query);
    sqlite3_close(db);
  }

  void build(const archive::Store& store) {
    if (sqlite3_open(":memory:", &db) != SQLITE_OK) std::abort();
    if (sqlite3_exec(db, "CREATE VIRTUAL TABLE m USING fts5(text)", nullptr, nullptr, nullptr) !=
        SQLITE_OK) {
      std::fprintf(stderr, "FTS5 is not available: %s\n", sqlite3_errmsg(db));
      std::exit(1);
    }
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO m(text) VALUES(?)", -1, &ins, nullptr);
    for (const auto& c : store.Conversations) {
      for (const auto& m : c.Messages) {
        std::string_view ev = search::EvidenceText(m.Text);
        if (ev.empty()) continue;
        sqlite3_bind_text(ins, 1, ev.data(), static_cast<int>(ev.size()), SQLITE_STATIC);
        sqlite3_step(ins);
        sqlite3_reset(ins);
      }
    }
    sqlite3_finalize(ins);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db, "SELECT rowid FROM m WHERE m MATCH ?1 ORDER BY bm25(m) LIMIT 20", -1,
                       &query, nullptr);
  }

  int search(const std::string& match) {
    sqlite3_bind_text(query, 1, match.c_str(), -1, SQLITE_TRANSIENT);
    int rows = 0;
    while (sqlite3_step(query) == SQLITE_ROW) ++rows;
    sqlite3_reset(query);
    return rows;
  }
};

// The number of bytes the checksum digests: 24 per document and per posting, and
// every term's bytes with a NUL. Read from the cache file's header and terms.
std::uint64_t checksumStreamBytes(const std::string& cache) {
  std::string file(std::filesystem::file_size(cache), '\0');
  FILE* f = std::fopen(cache.c_str(), "rb");
  if (f == nullptr || std::fread(file.data(), 1, file.size(), f) != file.size()) std::abort();
  std::fclose(f);
  auto u64 = [&](std::size_t at) {
    std::uint64_t v;
    std::memcpy(&v, file.data() + at, 8);
    return v;
  };
  const std::uint64_t documents = u64(152), terms = u64(160), postings = u64(168);
  const auto* p =
      reinterpret_cast<const unsigned char*>(file.data()) + search::kIndexHeaderBytes + u64(184);
  const unsigned char* end = p + u64(192);
  std::uint64_t termBytes = 0, previous = 0;
  for (std::uint64_t t = 0; t < terms; ++t) {
    std::uint64_t shared, added, count;
    search::readVarint(p, end, shared);
    search::readVarint(p, end, added);
    p += added;
    search::readVarint(p, end, count);
    previous = shared + added;
    termBytes += previous + 1;
  }
  return 24 * (documents + postings) + termBytes;
}

}  // namespace

int main(int argc, char** argv) {
  int conversations = 20000, messages = 50, runs = 3;
  std::string file;
  std::vector<int> positional;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--file" && i + 1 < argc) {
      file = argv[++i];
    } else if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else {
      positional.push_back(std::atoi(a.c_str()));
    }
  }
  if (positional.size() > 0) conversations = positional[0];
  if (positional.size() > 1) messages = positional[1];

  const std::string dir =
      std::filesystem::temp_directory_path() / ("kest-search-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/archive.json";
  {
    archive::Store s;
    if (file.empty()) {
      std::printf("generating %d conversations x %d messages ...\n", conversations, messages);
      s = kest::bench::GenerateArchive(conversations, messages);
    } else {
      auto loaded = archive::Load(file);
      if (!loaded) {
        std::fprintf(stderr, "%s\n", loaded.error().message().c_str());
        return 1;
      }
      s = std::move(*loaded);
    }
    plantRareWords(s);
    if (auto st = archive::Save(path, &s); !st) {
      std::fprintf(stderr, "%s\n", st.error().message().c_str());
      return 1;
    }
  }
  const auto archiveBytes = std::filesystem::file_size(path);
  auto loadStart = Clock::now();
  auto loadedStore = archive::Load(path);
  if (!loadedStore) {
    std::fprintf(stderr, "%s\n", loadedStore.error().message().c_str());
    return 1;
  }
  const double storeLoad = since(loadStart);
  auto store = std::make_shared<const archive::Store>(std::move(*loadedStore));
  std::size_t messageCount = 0;
  for (const auto& c : store->Conversations) messageCount += c.Messages.size();
  std::printf("archive: %zu conversations, %zu messages, %.1f MB (Load %.2f s)\n",
              store->Conversations.size(), messageCount, static_cast<double>(archiveBytes) / 1e6,
              storeLoad);

  // Build.
  std::unique_ptr<search::SearchIndex> index;
  const double build = best(std::min(runs, 2), [&] { index = search::NewSearchIndex(store); });
  Fts fts;
  const auto ftsStart = Clock::now();
  fts.build(*store);
  const double ftsBuild = since(ftsStart);

  // Cache.
  const auto saveStart = Clock::now();
  if (auto st = index->Save(path); !st) {
    std::fprintf(stderr, "save: %s\n", st.error().message().c_str());
    return 1;
  }
  const double save = since(saveStart);
  // A first search in a fresh process with no cache: build, save, then search.
  double firstQuery;
  {
    archive::SearchScope top10;
    top10.Limit = 10;
    const auto start = Clock::now();
    (void)index->Search(querySet()[5], top10);
    firstQuery = since(start);
  }
  const std::string cache = search::SearchIndexPath(path);
  const auto cacheBytes = std::filesystem::file_size(cache);
  double load = best(runs, [&] {
    auto l = search::LoadSearchIndex(path, store);
    if (!l) {
      std::fprintf(stderr, "load: %s\n", l.error().message().c_str());
      std::exit(1);
    }
  });
  const std::uint64_t streamBytes = checksumStreamBytes(cache);
  double floor;
  {
    std::string buf(streamBytes, '\0');
    std::mt19937_64 rng(1);
    for (std::size_t i = 0; i + 8 <= buf.size(); i += 8) {
      const std::uint64_t v = rng();
      std::memcpy(buf.data() + i, &v, 8);
    }
    floor = best(runs, [&] {
      kest::Sha256 h;
      h.Update(buf);
      (void)h.Final();
    });
  }

  // Search.
  const std::vector<std::string> queries = querySet();
  archive::SearchScope scope;
  scope.Limit = 20;
  std::vector<double> ours, theirs;
  std::size_t ourHits = 0, theirHits = 0;
  for (const std::string& q : queries) {
    const std::string match = ftsMatch(q);
    for (int w = 0; w < 2; ++w) {  // warm
      (void)index->Search(q, scope);
      if (!match.empty()) fts.search(match);
    }
    std::vector<double> a, b;
    for (int r = 0; r < 5; ++r) {
      auto start = Clock::now();
      ourHits += index->Search(q, scope).size();
      a.push_back(since(start));
      start = Clock::now();
      if (!match.empty()) theirHits += static_cast<std::size_t>(fts.search(match));
      b.push_back(since(start));
    }
    ours.push_back(median(a));
    theirs.push_back(median(b));
  }
  const double ourMedian = median(ours), theirMedian = median(theirs);
  std::vector<double> ourRare(ours.begin(), ours.begin() + 5),
      theirRare(theirs.begin(), theirs.begin() + 5);
  std::vector<double> ourCommon(ours.begin() + 5, ours.begin() + 10),
      theirCommon(theirs.begin() + 5, theirs.begin() + 10);
  std::vector<double> ourQ(ours.begin() + 10, ours.end()),
      theirQ(theirs.begin() + 10, theirs.end());

  const std::size_t memory = index->memoryBytes();
  std::printf("index: %zu documents, %zu terms; cache %.1f MB, %.2f bytes a posting\n",
              index->documentCount(), index->termCount(), static_cast<double>(cacheBytes) / 1e6,
              static_cast<double>(cacheBytes) /
                  static_cast<double>((streamBytes - 24 * index->documentCount()) / 24));
  std::printf("\n%-34s %12s %12s %8s %8s\n", "", "kest", "reference", "ratio", "target");
  std::printf("%-34s %10.3f s %10.3f s %8.3f %8s\n", "build (vs FTS5 inserts)", build, ftsBuild,
              build / ftsBuild, "<= 0.5");
  const double first = build + save + firstQuery;
  std::printf("%-34s %10.3f s %10.3f s %8.3f %8s\n", "first search: build, save, search", first, ftsBuild,
              first / ftsBuild, "<= 0.07");
  std::printf("%-34s %10.3f s %10.3f s %8.3f %8s\n", "load cache (vs SHA-256 floor)", load, floor,
              load / floor, "<= 1.5");
  std::printf("%-34s %10.3f ms %9.3f ms %8.3f %8s\n", "search median, all queries", ourMedian * 1e3,
              theirMedian * 1e3, ourMedian / theirMedian, "<= 1");
  std::printf("%-34s %10.3f ms %9.3f ms %8.3f\n", "  rare terms", median(ourRare) * 1e3,
              median(theirRare) * 1e3, median(ourRare) / median(theirRare));
  std::printf("%-34s %10.3f ms %9.3f ms %8.3f\n", "  common terms", median(ourCommon) * 1e3,
              median(theirCommon) * 1e3, median(ourCommon) / median(theirCommon));
  std::printf("%-34s %10.3f ms %9.3f ms %8.3f\n", "  2-6 term questions", median(ourQ) * 1e3,
              median(theirQ) * 1e3, median(ourQ) / median(theirQ));
  std::printf("%-34s %10.1f MB %9.1f MB %8.3f %8s\n", "index memory (vs archive file)",
              static_cast<double>(memory) / 1e6, static_cast<double>(archiveBytes) / 1e6,
              static_cast<double>(memory) / static_cast<double>(archiveBytes), "<= 1");
  std::printf("TABLE first-search %.2fs %.2fs %.3f <=0.07\n", first, ftsBuild, first / ftsBuild);
  std::printf(
      "\nsave %.2f s; checksum stream %.0f MB; hits %zu (kest) / %zu (FTS5) over %zu queries x 5\n",
      save, static_cast<double>(streamBytes) / 1e6, ourHits, theirHits, queries.size());
  std::filesystem::remove_all(dir);
  return 0;
}
