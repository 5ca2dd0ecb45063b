// cold_search_bench: a whole `kest memory search` process on a big archive with a
// valid index cache, against the one cost it cannot avoid, measured in one run.
//   cold_search_bench [--kest PATH] [--file ARCHIVE] [--term WORD] [--runs N]
//
// Without --file a synthetic archive of 20000 conversations of 50 messages (about
// a million messages, bench/archive_gen.h) is written to a temporary directory.
// The search first runs once to build and save the cache; every timed run then
// finds it valid. Loading a valid cache means one SHA-256 over the checksum's
// logical values (24 bytes a document and a posting, each term and a NUL byte):
// that digest, fed in large buffers, is the floor. The rounds interleave the
// three commands so that whatever else the machine does weighs on all of them.
//
// Figures (medians of the runs, and the best runs beside them; the targets in
// brackets):
//   search / floor   the whole process, start to exit           [<= 1.2]
//   search / grep    `grep -c -F` of the term over the archive  (for scale)
//   peak / archive   the search's peak resident memory          [<= 1.25]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "archive/store.h"
#include "archive_gen.h"
#include "base/hash.h"
#include "search/index_disk.h"
#include "search/index_format.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct Run {
  double seconds = 0;
  long maxRssKiB = 0;
  int status = -1;
};

// Runs argv with standard output into a scratch file (GNU grep stops at the first
// match when it writes to /dev/null) and standard error on /dev/null; its wall
// time, peak resident memory and exit status.
Run run(const std::vector<std::string>& argv, const std::string& output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  Run r;
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) return r;
  int status = 0;
  struct rusage usage {};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.maxRssKiB = usage.ru_maxrss;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  posix_spawn_file_actions_destroy(&actions);
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::uint64_t u64At(const std::string& file, std::size_t at) {
  std::uint64_t v;
  std::memcpy(&v, file.data() + at, 8);
  return v;
}

// The bytes a valid load digests: documents and postings at 24 bytes each, every
// term followed by a NUL byte.
std::uint64_t checksumStreamBytes(const std::string& cachePath) {
  std::ifstream in(cachePath, std::ios::binary);
  std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (file.size() < kest::search::kIndexHeaderBytes) return 0;
  const std::uint64_t documents = u64At(file, 152), terms = u64At(file, 160), postings = u64At(file, 168);
  const std::uint64_t documentBytes = u64At(file, 184);
  const auto* p = reinterpret_cast<const unsigned char*>(file.data()) + kest::search::kIndexHeaderBytes + documentBytes;
  const auto* end = reinterpret_cast<const unsigned char*>(file.data()) + file.size();
  std::uint64_t termBytes = 0;
  for (std::uint64_t t = 0; t < terms; ++t) {
    std::uint64_t shared = 0, added = 0, count = 0;
    kest::search::readVarint(p, end, shared);
    kest::search::readVarint(p, end, added);
    p += added;
    kest::search::readVarint(p, end, count);
    termBytes += shared + added + 1;
  }
  return 24 * documents + termBytes + 24 * postings;
}

// The floor: one SHA-256 over that many bytes, fed 4 MiB at a time.
double digestSeconds(std::uint64_t bytes) {
  static const std::string buffer(4u << 20, '\x5a');
  const auto start = Clock::now();
  kest::Sha256 h;
  for (std::uint64_t left = bytes; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
    h.Update(std::string_view(buffer.data(), n));
    left -= n;
  }
  volatile char keep = h.HexFinal()[0];
  (void)keep;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string flag(int argc, char** argv, const char* name, std::string fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string kest =
      flag(argc, argv, "--kest", (fs::path(argv[0]).parent_path().parent_path() / "kest").string());
  const int runs = std::max(1, std::atoi(flag(argc, argv, "--runs", "5").c_str()));
  std::string archive = flag(argc, argv, "--file", "");
  std::string term = flag(argc, argv, "--term", "");
  fs::path tmp;
  if (archive.empty()) {
    tmp = fs::temp_directory_path() / ("kest-cold-search-" + std::to_string(::getpid()));
    fs::create_directories(tmp);
    archive = (tmp / "archive.json").string();
    std::fprintf(stderr, "writing a synthetic archive of 1,000,000 messages to %s\n", archive.c_str());
    kest::archive::Store store = kest::bench::GenerateArchive(20000, 50);
    if (term.empty()) {
      // A word of one message in the middle: a term with a few thousand postings.
      const std::string& text = store.Conversations[store.Conversations.size() / 2].Messages[1].Text;
      std::size_t b = 0;
      while (b < text.size() && !(text[b] >= 'a' && text[b] <= 'z')) ++b;
      std::size_t e = b;
      while (e < text.size() && text[e] >= 'a' && text[e] <= 'z') ++e;
      term = text.substr(b, e - b);
    }
    if (auto s = kest::archive::Save(archive, &store); !s) {
      std::fprintf(stderr, "%s\n", s.error().message().c_str());
      fs::remove_all(tmp);
      return 1;
    }
  }
  if (term.empty()) term = "error";
  const std::vector<std::string> search = {kest, "memory", "search", "--all-projects", "--store", archive, term};
  const std::vector<std::string> grep = {"grep", "-c", "-F", term, archive};
  const std::string output = (fs::temp_directory_path() / ("kest-cold-search-out-" + std::to_string(::getpid()))).string();
  // Whatever this run wrote goes on every way out.
  struct Cleanup {
    std::string output;
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove(output, ec);
      if (!dir.empty()) fs::remove_all(dir, ec);
    }
  } cleanup{output, tmp};

  // Builds and saves the cache when it is missing or stale.
  if (Run first = run(search, output); first.status != 0) {
    std::fprintf(stderr, "%s memory search failed with status %d\n", kest.c_str(), first.status);
    return 1;
  }
  const std::uint64_t streamBytes = checksumStreamBytes(kest::search::SearchIndexPath(archive));
  const double archiveBytes = static_cast<double>(fs::file_size(archive));

  std::vector<double> searchTimes, floorTimes, grepTimes, peaks;
  for (int i = 0; i < runs; ++i) {
    floorTimes.push_back(digestSeconds(streamBytes));
    const Run s = run(search, output);
    if (s.status != 0) {
      std::fprintf(stderr, "search run failed with status %d\n", s.status);
      return 1;
    }
    searchTimes.push_back(s.seconds);
    peaks.push_back(static_cast<double>(s.maxRssKiB) * 1024.0);
    grepTimes.push_back(run(grep, output).seconds);
  }
  const double searchS = median(searchTimes), floorS = median(floorTimes), grepS = median(grepTimes);
  const double peak = *std::max_element(peaks.begin(), peaks.end());
  std::printf("archive %.0f MB, term \"%s\", checksum stream %.2f GB, %d runs\n", archiveBytes / 1e6, term.c_str(),
              static_cast<double>(streamBytes) / 1e9, runs);
  std::printf("search   %.3f s   floor (SHA-256 of the stream) %.3f s   ratio %.2f [<= 1.2]\n", searchS, floorS,
              searchS / floorS);
  // The fastest runs too: on a busy machine the medians carry its other work.
  const double bestSearch = *std::min_element(searchTimes.begin(), searchTimes.end());
  const double bestFloor = *std::min_element(floorTimes.begin(), floorTimes.end());
  std::printf("         best runs: search %.3f s, floor %.3f s, ratio %.2f\n", bestSearch, bestFloor,
              bestSearch / bestFloor);
  std::printf("grep -c  %.3f s   search / grep %.2f\n", grepS, searchS / grepS);
  std::printf("peak     %.0f MB   peak / archive %.2f [<= 1.25]\n", peak / 1e6, peak / archiveBytes);
  return 0;
}
