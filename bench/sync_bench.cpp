// History-sync benchmark. Generates deterministic Codex, Claude Code and Qwen Code
// transcripts under a temporary home, then times:
//   1. the first full sync (fingerprint, parse and merge everything);
//   2. a no-change sync in a fresh process (this binary started again), which must
//      fingerprint every file as the rules demand;
//   3. repeated no-change syncs inside this long-lived process, which may reuse
//      signatures of files that provably did not change;
// against the cost of stat-ing every transcript (and of walking the tree and
// stat-ing, as `find` would). Figures are printed, never asserted.
//
//   sync_bench [--files N] [--kib-per-file K] [--keep]
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <vector>

#include "autosync/discover.h"
#include "autosync/fingerprint_cache.h"
#include "autosync/sync.h"

// Builds a transcript tree under a fresh temporary root, syncs it into one archive and compares
// the cost of later syncs with the first. Control runs straight through main, and the order
// matters: the first sync must meet no archive, and the no-change rounds rely on the one it
// leaves. Fresh-process rounds start this same binary with --sync-once, and the child sends its
// figures back as one text line on a pipe. The paths collected while generating serve again at the
// end, as the list to lstat and as the count that discovery must reach.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using kest::autosync::Report;

// CPU time of this process so far (all threads, user and system), in ms.
double cpuMs() {
  struct rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  // Seconds and microseconds both become milliseconds: 1 s and 500000 us give 1500.0.
  auto ms = [](const struct timeval& tv) { return tv.tv_sec * 1000.0 + tv.tv_usec / 1000.0; };
  return ms(ru.ru_utime) + ms(ru.ru_stime);
}

// The steady clock never steps back, so a change of the system time cannot distort an interval.
double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A small deterministic generator (xorshift), so every run writes the same bytes.
struct Rand {
  // The state must start non-zero: shifts and xors of 0 give 0 for ever.
  std::uint64_t s;
  std::uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  // Yields 0 to n - 1. n must not be 0, since it is the divisor.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
};

// The words hold no quote, backslash or control character, which lets writeTranscript paste them
// into JSON strings unescaped.
const char* kWords[] = {"checkout", "payment", "token", "refresh", "database", "migration", "index",
                        "latency",  "cache",   "deploy", "rollback", "schema",  "request",  "handler",
                        "retry",    "timeout", "config", "parser",   "stream",  "buffer",   "the",
                        "a",        "and",     "with",   "for",      "when",    "because",  "error"};

// Appends whole words until the length is reached, so the result can overshoot by up to eight
// bytes: at bytes - 1, a space and an eight-letter word still go on. Zero bytes give an empty
// string.
std::string sentence(Rand& r, std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) {
    if (!out.empty()) out.push_back(' ');
    out += kWords[r.below(sizeof kWords / sizeof kWords[0])];
  }
  return out;
}

// Both arguments wrap, so the result is a valid time for any non-negative input. Day 30 gives 1 +
// 30 % 28 = 03, and second 70 gives 00:01:10; after 24 hours the clock starts again on the same
// day.
std::string iso(int day, int second) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "2025-03-%02dT%02d:%02d:%02dZ", 1 + day % 28, (second / 3600) % 24,
                (second / 60) % 60, second % 60);
  return buf;
}

void writeTranscript(const std::string& path, int kind, int index, std::size_t targetBytes, Rand& r) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::string body;
  // The margin covers the last record, which is begun below the target and may run past it, so
  // appending does not have to grow the string again.
  body.reserve(targetBytes + 4096);
  const std::string session = "session-" + std::to_string(index);
  const std::string cwd = "/home/dev/project-" + std::to_string(index % 40);
  int turn = 0;
  // Kind 0 states the session id and working folder once, in this leading record; the other two
  // kinds repeat them on every line.
  if (kind == 0) {
    body += R"({"timestamp":")" + iso(index, 0) + R"(","type":"session_meta","payload":{"id":")" + session +
            R"(","cwd":")" + cwd + "\"}}\n";
  }
  while (body.size() < targetBytes) {
    // Even turns are the user's and odd ones the assistant's, seven seconds apart, so turn 10 is a
    // user message at 00:01:10.
    const bool user = turn % 2 == 0;
    const std::string text = sentence(r, 200 + r.below(800));
    const std::string ts = iso(index, turn * 7);
    const std::string id = std::to_string(index) + "-" + std::to_string(turn);
    if (kind == 0) {
      // The pieces that end a line are ordinary literals, because a raw string would write \n as
      // two characters instead of a line break.
      body += R"({"timestamp":")" + ts + R"(","type":"response_item","payload":{"type":"message","id":"m)" + id +
              R"(","role":")" + (user ? "user" : "assistant") + R"(","content":[{"type":")" +
              (user ? "input_text" : "output_text") + R"(","text":")" + text + "\"}]}}\n";
    } else if (kind == 1) {
      body += R"({"type":")" + std::string(user ? "user" : "assistant") + R"(","uuid":"u)" + id +
              R"(","sessionId":")" + session + R"(","timestamp":")" + ts + R"(","cwd":")" + cwd +
              R"(","message":{"role":")" + (user ? "user" : "assistant") + R"(","content":[{"type":"text","text":")" +
              text + "\"}]}}\n";
    } else {
      // This kind names the assistant "model" in the role but "assistant" in the type, and holds
      // its text under "parts" rather than "content".
      body += R"({"type":")" + std::string(user ? "user" : "assistant") + R"(","uuid":"q)" + id +
              R"(","sessionId":")" + session + R"(","timestamp":")" + ts + R"(","cwd":")" + cwd +
              R"(","message":{"role":")" + (user ? "user" : "model") + R"(","parts":[{"text":")" + text + "\"}]}}\n";
    }
    ++turn;
  }
  std::ofstream(path, std::ios::binary) << body;
}

// The split by i % 5 must agree with kindOf, or a file would hold another tool's format. The file
// name carries i, which keeps paths distinct. For .claude, the folder number matches the cwd
// written inside: files 7 and 47 both belong to project-7.
std::string transcriptPath(const std::string& home, int i) {
  switch (i % 5) {
    case 0:
    case 1:
      return home + "/.codex/sessions/2025/03/" + std::to_string(10 + i % 20) + "/rollout-" + std::to_string(i) + ".jsonl";
    case 2:
    case 3:
      return home + "/.claude/projects/-home-dev-project-" + std::to_string(i % 40) + "/" + std::to_string(i) + ".jsonl";
    default:
      return home + "/.qwen/projects/p" + std::to_string(i % 10) + "/chats/" + std::to_string(i) + ".jsonl";
  }
}

// Out of every five files, two are Codex, two Claude Code and one Qwen Code.
int kindOf(int i) { return i % 5 < 2 ? 0 : i % 5 < 4 ? 1 : 2; }

// Takes a copy, so sorting leaves the caller's samples in order. The list must not be empty. An
// even count yields the upper of the two middle values: 1, 2, 3, 4 gives 3.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void printReport(const char* label, const Report& r, double ms) {
  std::printf("%-44s %9.1f ms  scanned=%d imported=%d updated=%d unchanged=%d warnings=%zu\n", label, ms, r.Scanned,
              r.Imported, r.Updated, r.Skipped, r.Warnings.size());
  for (const auto& w : r.Warnings) std::printf("    warning: %s\n", w.c_str());
}

// Child mode: one sync, print its own time.
int syncOnce(const std::string& home, const std::string& archive) {
  const double cpu0 = cpuMs();
  auto start = Clock::now();
  Report r = kest::autosync::Sync(archive, home);
  double ms = msSince(start);
  // The parent reads this line back with sscanf, so the order and types of the fields must change
  // in both places together. Nothing else may reach stdout before it.
  std::printf("%.3f %.3f %d %d %d %d %zu\n", ms, cpuMs() - cpu0, r.Scanned, r.Imported, r.Updated, r.Skipped, r.Warnings.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int files = 2000;
  std::size_t kib = 75;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Child mode returns here, before any temporary folder is made or transcript written.
    if (a == "--sync-once" && i + 2 < argc) return syncOnce(argv[i + 1], argv[i + 2]);
    if (a == "--files" && i + 1 < argc) files = std::atoi(argv[++i]);
    if (a == "--kib-per-file" && i + 1 < argc) kib = static_cast<std::size_t>(std::atoi(argv[++i]));
    if (a == "--keep") keep = true;
  }

  const char* tmpBase = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmpBase && *tmpBase ? tmpBase : "/tmp") + "/kest-sync-bench-XXXXXX";
  // mkdtemp replaces the X's inside tmpl itself, so root can only be taken from it afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string root = tmpl;
  const std::string home = root + "/home";
  const std::string archive = root + "/kest/archive.json";
  ::unsetenv("QWEN_HOME");
  ::unsetenv("QWEN_RUNTIME_DIR");

  // Generate: sizes vary around the target so both fingerprint forms occur.
  auto genStart = Clock::now();
  Rand r{0x9e3779b97f4a7c15ULL};
  std::uint64_t totalBytes = 0;
  std::vector<std::string> paths;
  for (int i = 0; i < files; ++i) {
    // Ranges from a quarter of the nominal size to just under 1.75 times it, averaging about the
    // nominal size. With 75 KiB that is 19200 + (0 to 115199) bytes.
    std::size_t target = kib * 1024 / 4 + r.below(kib * 1024 * 3 / 2);
    // Files 0, 100, 200 and so on get 2 MiB to just under 3 MiB instead. The draw above has still
    // been used, so the generator moves on the same way for them.
    if (i % 100 == 0) target = 2 * 1024 * 1024 + r.below(1024 * 1024);  // a few large ones
    std::string p = transcriptPath(home, i);
    writeTranscript(p, kindOf(i), i, target, r);
    struct stat st;
    ::stat(p.c_str(), &st);
    totalBytes += static_cast<std::uint64_t>(st.st_size);
    paths.push_back(p);
  }
  std::printf("generated %d transcripts, %.1f MB, in %.0f ms under %s\n", files, totalBytes / 1e6, msSince(genStart),
              root.c_str());

  // 1. First full sync.
  double cpu0 = cpuMs();
  auto start = Clock::now();
  Report first = kest::autosync::Sync(archive, home);
  const double full = msSince(start);
  const double fullCpu = cpuMs() - cpu0;
  printReport("first full sync", first, full);
  std::printf("    cpu time (all threads): %.1f ms\n", fullCpu);
  struct stat ast;
  if (::stat(archive.c_str(), &ast) == 0) std::printf("    archive: %.1f MB\n", ast.st_size / 1e6);

  // 2. No-change sync in fresh processes.
  std::vector<double> freshInner, freshWall, freshCpu;
  for (int round = 0; round < 5; ++round) {
    int pipefd[2];
    if (::pipe(pipefd) != 0) return 1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's stdout becomes the pipe's write end, which is how the line from syncOnce gets
    // here.
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    posix_spawn_file_actions_addclose(&fa, pipefd[0]);
    // Names the running binary itself, whatever argv[0] says or the current folder is.
    std::string self = "/proc/self/exe";
    char* args[] = {argv[0], const_cast<char*>("--sync-once"), const_cast<char*>(home.c_str()),
                    const_cast<char*>(archive.c_str()), nullptr};
    pid_t pid;
    auto wallStart = Clock::now();
    // The environment is passed on after the two unsetenv calls, so the child also runs without
    // those variables. The parent must then close its own write end, or the read loop would never
    // see the end of the pipe.
    if (posix_spawn(&pid, self.c_str(), &fa, nullptr, args, environ) != 0) return 1;
    ::close(pipefd[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Wall time spans spawn to exit, while the child's own figure covers only the Sync call; the
    // gap is the cost of starting and ending a process.
    freshWall.push_back(msSince(wallStart));
    posix_spawn_file_actions_destroy(&fa);
    double inner = 0, cpu = 0;
    int scanned = 0, imported = 0, updated = 0, unchanged = 0;
    std::size_t warnings = 0;
    // Fields that cannot be parsed keep the zeros set above.
    std::sscanf(out.c_str(), "%lf %lf %d %d %d %d %zu", &inner, &cpu, &scanned, &imported, &updated, &unchanged, &warnings);
    freshInner.push_back(inner);
    freshCpu.push_back(cpu);
    if (round == 0) {
      std::printf("%-44s %9s     scanned=%d imported=%d updated=%d unchanged=%d warnings=%zu\n",
                  "no-change sync, fresh process", "", scanned, imported, updated, unchanged, warnings);
    }
  }
  const double fresh = median(freshInner);
  std::printf("    median of 5: %.1f ms inside Sync (%.1f ms with process start) = %.2f%% of the first sync "
              "(target <= 5%%)\n",
              fresh, median(freshWall), 100.0 * fresh / full);
  std::printf("    cpu time: %.1f ms = %.2f%% of the first sync's cpu time\n", median(freshCpu),
              100.0 * median(freshCpu) / fullCpu);

  // 3. Repeated no-change syncs in this process.
  std::vector<double> repeated, repeatedCpu;
  Report last;
  for (int round = 0; round < 15; ++round) {
    cpu0 = cpuMs();
    start = Clock::now();
    // Each round replaces the report, so the counts printed below come from the last round while
    // the time beside them is the median.
    last = kest::autosync::Sync(archive, home);
    repeated.push_back(msSince(start));
    repeatedCpu.push_back(cpuMs() - cpu0);
  }
  const double rep = median(repeated);
  printReport("no-change sync, same process (median of 15)", last, rep);
  std::printf("    cpu time: %.2f ms\n", median(repeatedCpu));
  std::printf("    remembered signatures: %zu\n", kest::autosync::fingerprintCache::process().size());

  // Baselines: lstat of every transcript; walking the roots as discovery does.
  std::vector<double> stats, walks;
  for (int round = 0; round < 15; ++round) {
    start = Clock::now();
    struct stat st;
    std::size_t ok = 0;
    // Adds 1 for each lstat that succeeds, so ok equals the number of paths only if none failed.
    for (const auto& p : paths) ok += ::lstat(p.c_str(), &st) == 0;
    stats.push_back(msSince(start));
    if (ok != paths.size()) std::printf("stat failed\n");
    start = Clock::now();
    Report scratch;
    auto found = kest::autosync::discover(home, scratch);
    walks.push_back(msSince(start));
    // A different count means that discovery and the generator disagree about which files are
    // transcripts, and the walk time then covers another set than the lstat time.
    if (found.size() != paths.size()) std::printf("walk found %zu\n", found.size());
  }
  const double statMs = median(stats);
  const double walkMs = median(walks);
  std::printf("%-44s %9.2f ms\n", "lstat of every transcript (median of 15)", statMs);
  std::printf("%-44s %9.2f ms\n", "walk + lstat as discovery does (median of 15)", walkMs);
  std::printf("    same-process sync = %.2fx the lstat of every file (target <= 2x), %.2fx the walk\n", rep / statMs,
              rep / walkMs);

  // With --keep the tree stays at the path printed after generation. The error_code form does not
  // throw on a file system error, so a failed clean-up leaves the exit status at 0.
  if (!keep) {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  return 0;
}
