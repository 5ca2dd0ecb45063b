// diff_bench: the chat's file diff against GNU diff on the same files, in one run.
//   diff_bench [lines=100000] [--runs N]
//
// Two texts of source-like lines (a deterministic generator, many repeated lines
// such as "}" and blank ones), the second with 1% of its lines changed at random
// positions: replaced, deleted or inserted in equal parts. Ours is computeDiff
// followed by renderFileDiff at width 100 (the view the chat prints); the
// reference is `diff old new > /dev/null` on the files written to a temp folder,
// process start and file reads included.
//
// Figures (the target in brackets):
//   edit       ours / GNU diff, 1% of the lines changed            [<= 2]
//   view       renderFileDiff alone (it computes the diff itself) / GNU diff
//   unrelated  two unrelated texts: our time, and a check that the runs rebuild
//              both texts (the search may stop at its one-second budget)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "base/linediff.h"
#include "base/paths.h"
#include "chat/diff_view.h"
#include "display/style.h"

namespace {

using kest::bench::best;

std::string line(std::mt19937_64& rng) {
  static const char* const kCommon[] = {"}\n", "\n", "    return nil\n", "  }\n", "\t}\n"};
  static const char* const kWords[] = {"if", "err", "return", "value", "count", "items", "for", "range",
                                       "index", "name", "result", "config", "parse", "write", "read", "close"};
  if (rng() % 5 == 0) return kCommon[rng() % 5];
  std::string s(2 + 2 * (rng() % 4), ' ');
  const int words = 2 + static_cast<int>(rng() % 8);
  for (int w = 0; w < words; ++w) {
    if (w) s += ' ';
    s += kWords[rng() % 16];
    if (rng() % 3 == 0) s += std::to_string(rng() % 1000);
  }
  return s + "\n";
}

std::vector<std::string> lines(std::mt19937_64& rng, int n) {
  std::vector<std::string> v;
  v.reserve(n);
  for (int i = 0; i < n; ++i) v.push_back(line(rng));
  return v;
}

std::string join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& l : v) s += l;
  return s;
}

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

int runDiff(const std::string& diff, const std::string& a, const std::string& b) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {diff.c_str(), a.c_str(), b.c_str(), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, diff.c_str(), &fa, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool rebuilds(const std::vector<kest::DiffRun>& runs, const std::string& a, const std::string& b) {
  std::string ra, rb;
  for (const auto& r : runs) {
    if (r.op != kest::DiffOp::Insert) ra += r.text;
    if (r.op != kest::DiffOp::Delete) rb += r.text;
  }
  return ra == a && rb == b;
}

}  // namespace

int main(int argc, char** argv) {
  int n = 100000, runs = 9;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else {
      n = std::atoi(argv[i]);
    }
  }
  kest::display::SetColorEnabled(true);
  const std::string diff = kest::LookPath("diff");
  if (diff.empty()) {
    std::fprintf(stderr, "diff_bench: GNU diff is not on PATH\n");
    return 1;
  }

  std::mt19937_64 rng(42);
  std::vector<std::string> oldLines = lines(rng, n), newLines = oldLines;
  const int changes = n / 100;
  for (int c = 0; c < changes; ++c) {
    const std::size_t at = rng() % newLines.size();
    switch (c % 3) {
      case 0: newLines[at] = "  changed " + std::to_string(rng()) + "\n"; break;
      case 1: newLines.erase(newLines.begin() + static_cast<long>(at)); break;
      default: newLines.insert(newLines.begin() + static_cast<long>(at), "  inserted " + std::to_string(rng()) + "\n");
    }
  }
  const std::string a = join(oldLines), b = join(newLines);

  const auto dir = std::filesystem::temp_directory_path() / ("kest-diff-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string fa = (dir / "old").string(), fb = (dir / "new").string();
  writeFile(fa, a);
  writeFile(fb, b);

  std::size_t shown = 0;
  const double ours = best(runs, [&] {
    auto d = kest::chat::computeDiff(a, b);
    shown = d.size() + kest::chat::renderFileDiff("src/big.go", a, b, 100).size();
  });
  const double view = best(runs, [&] { shown += kest::chat::renderFileDiff("src/big.go", a, b, 100).size(); });
  const double gnu = best(runs, [&] { runDiff(diff, fa, fb); });
  const auto check = kest::LineDiff(a, b);
  std::printf("edit       %d lines, %d changes: ours %.1f ms, GNU diff %.1f ms, ratio %.2f [<= 2]%s\n", n, changes,
              ours * 1e3, gnu * 1e3, ours / gnu, rebuilds(check, a, b) ? "" : "  RESULT WRONG");
  std::printf("view       renderFileDiff alone: %.1f ms, ratio %.2f\n", view * 1e3, view / gnu);

  std::mt19937_64 other(7);
  const std::string c = join(lines(other, n));
  std::vector<kest::DiffRun> unrelated;
  const double t = best(1, [&] { unrelated = kest::LineDiff(a, c); });
  const double tg = best(1, [&] { runDiff(diff, fa, (writeFile((dir / "other").string(), c), (dir / "other").string())); });
  std::printf("unrelated  %d lines each: ours %.1f ms (GNU diff %.1f ms), runs rebuild both texts: %s\n", n, t * 1e3,
              tg * 1e3, rebuilds(unrelated, a, c) ? "yes" : "NO");

  std::filesystem::remove_all(dir);
  return shown == 0;
}
