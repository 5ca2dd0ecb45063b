// Shell runner benchmark. Times, interleaved in one process:
//   1. Runner::Run of `true` (drained through Collect) against a bare posix_spawn
//      of `bash -c true` with the same two pipes read to their end and waitpid;
//   2. 1,000,000 lines of `seq` through the runner against a raw read of the same
//      command's output.
// Prints medians and ratios, never asserts.
//
//   shell_bench [--runs N] [--lines N]
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/paths.h"
#include "bench_util.h"
#include "shell/runner.h"

extern char** environ;

namespace {

using kest::bench::Clock;
using kest::bench::median;
using kest::bench::msSince;

// posix_spawn of argv with stdout and stderr on pipes, both read to their end, then
// waitpid; returns the number of bytes read.
std::size_t bareRun(const std::vector<std::string>& argv) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  std::size_t bytes = 0;
  std::vector<char> buf(64 * 1024);
  struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) continue;
    for (auto& f : fds) {
      if (f.fd < 0 || f.revents == 0) continue;
      ssize_t n = ::read(f.fd, buf.data(), buf.size());
      if (n > 0) {
        bytes += static_cast<std::size_t>(n);
      } else {
        ::close(f.fd);
        f.fd = -1;
        --open;
      }
    }
  }
  int status;
  ::waitpid(pid, &status, 0);
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 300;
  long lines = 1000000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--lines") == 0) lines = std::atol(argv[i + 1]);
  }
  const std::string bash = kest::LookPath("bash");
  kest::shell::Runner runner({});
  auto ctx = kest::Context::Background();

  // Warm up both paths.
  for (int i = 0; i < 20; ++i) {
    kest::shell::Collect(runner.Run(ctx, "true"));
    bareRun({bash, "-c", "true"});
  }
  std::vector<double> viaRunner, bare;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    kest::shell::Collect(runner.Run(ctx, "true"));
    viaRunner.push_back(msSince(t0));
    t0 = Clock::now();
    bareRun({bash, "-c", "true"});
    bare.push_back(msSince(t0));
  }
  const double r = median(viaRunner), b = median(bare);
  std::printf("Run(true)           median %.3f ms   bare posix_spawn bash -c true %.3f ms   ratio %.2fx (target <= 1.25x)\n",
              r, b, r / b);

  const std::string seq = "seq 1 " + std::to_string(lines);
  std::vector<double> seqRunner, seqRaw;
  std::size_t got = 0;
  for (int i = 0; i < 3; ++i) {
    auto t0 = Clock::now();
    std::size_t n = 0;
    auto result = kest::shell::Collect(runner.Run(ctx, seq), [&](const kest::shell::OutputLine&) { ++n; });
    seqRunner.push_back(msSince(t0));
    got = n;
    (void)result;
    t0 = Clock::now();
    bareRun({bash, "-c", seq});
    seqRaw.push_back(msSince(t0));
  }
  const double sr = median(seqRunner), sw = median(seqRaw);
  std::printf("%ld seq lines       runner %.1f ms (%zu lines)   raw read %.1f ms   ratio %.2fx\n", lines, sr, got, sw,
              sr / sw);
  return 0;
}
