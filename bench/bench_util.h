// Timing and process helpers the benchmarks share: how a figure is taken (best
// or median of several runs, warm cache) and how a reference program is run
// quietly beside ours.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

}  // namespace kest::bench
