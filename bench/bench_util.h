// Timing and process helpers the benchmarks share: how a figure is taken (best
// or median of several runs, warm cache), how a reference program is run quietly
// beside ours, and the command line of the benchmarks that generate a project.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

extern char** environ;

namespace kest::bench {

using Clock = std::chrono::steady_clock;

// Milliseconds since start.
inline double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The middle of v (the upper of the two middles for an even count); 0 for none.
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The fastest of runs calls of f, in seconds.
inline double best(int runs, const std::function<void()>& f) {
  double b = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    f();
    b = std::min(b, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return b;
}

// One call of fn to warm the cache, then the median of runs timed calls, in ms.
inline double medianMs(int runs, const std::function<void()>& fn) {
  fn();
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    fn();
    ms.push_back(msSince(start));
  }
  return median(std::move(ms));
}

// Runs args (args[0] looked up on PATH) with the environment envp and standard
// output on /dev/null, and waits for it; a program that cannot start ends the
// benchmark.
inline void runQuiet(std::vector<std::string> args, char** envp = environ) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp) != 0) {
    std::fprintf(stderr, "cannot start %s\n", argv[0]);
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&fa);
  int status;
  ::waitpid(pid, &status, 0);
}

// The command line of a benchmark over a generated project tree:
//   <name> [--files N] [--dir PATH] [--keep]
struct TreeBenchArgs {
  std::size_t files = 100000;
  std::string dir;    // where the tree goes
  bool keep = false;  // leave the tree when done
  bool made = false;  // dir is a fresh temporary folder
};

// Reads the command line into args; without --dir, a fresh folder is made from
// tmpTemplate ("/tmp/…-XXXXXX"). Gives 0, or the status to exit with: 2 after
// printing the usage line, 1 when no folder could be made.
inline int ParseTreeBenchArgs(int argc, char** argv, const char* name, const char* tmpTemplate,
                              TreeBenchArgs* args) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--files") == 0 && i + 1 < argc) {
      args->files = std::strtoul(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc) {
      args->dir = argv[++i];
    } else if (std::strcmp(argv[i], "--keep") == 0) {
      args->keep = true;
    } else {
      std::fprintf(stderr, "usage: %s [--files N] [--dir PATH] [--keep]\n", name);
      return 2;
    }
  }
  if (args->dir.empty()) {
    std::string tmpl = tmpTemplate;
    if (::mkdtemp(tmpl.data()) == nullptr) return 1;
    args->dir = tmpl;
    args->made = true;
  }
  return 0;
}

}  // namespace kest::bench
