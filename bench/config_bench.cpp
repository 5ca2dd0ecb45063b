// Start-up cost of the settings, which every agent command pays: `kest config`
// against `kest --version` of the same binary, as whole processes, medians of many
// runs in this one process.
//   1. No session bus: `kest config` should take at most 1.2x `kest --version`.
//   2. With a stored key in a running keyring (run this under
//      tests/secret-service/run-with-keyring.sh): `kest config` against
//      `kest --version` plus secret_lookup, a bare libsecret look-up of the same
//      item; the ratio should be at most 1.
//
//   config_bench <kest binary> [runs]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.h"
#include "config/secret_store.h"

namespace {

using kest::bench::Clock;
using kest::bench::median;

double runOnce(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  auto start = Clock::now();
  pid_t pid;
  if (posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data()) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  int status;
  waitpid(pid, &status, 0);
  const double ms = kest::bench::msSince(start);
  posix_spawn_file_actions_destroy(&fa);
  return ms;
}

// Runs the commands interleaved, so drift of the machine hits them alike.
std::vector<double> medians(const std::vector<std::vector<std::string>>& commands,
                            const std::vector<std::string>& env, int runs) {
  std::vector<std::vector<double>> t(commands.size());
  for (int i = 0; i < runs; ++i) {
    for (std::size_t c = 0; c < commands.size(); ++c) t[c].push_back(runOnce(commands[c], env));
  }
  std::vector<double> out;
  for (auto& v : t) out.push_back(median(v));
  return out;
}

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <kest binary> [runs]\n", argv[0]);
    return 2;
  }
  const std::string kest = std::filesystem::absolute(argv[1]).string();
  // The key this program stores and removes goes through kest, as kest's own does.
  kest::config::SetSecretCallProgram(kest);
  const int runs = argc > 2 ? std::atoi(argv[2]) : 41;
  std::string tmpl = (std::filesystem::temp_directory_path() / "kest-config-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const std::string home = tmpl;
  std::filesystem::create_directories(home + "/.kest");
  {
    FILE* f = std::fopen((home + "/.kest/config.toml").c_str(), "w");
    std::fputs("[engine]\n  provider = \"openai\"\n  base_url = \"\"\n  model = \"gpt-4o\"\n", f);
    std::fclose(f);
  }

  // 1. No bus.
  std::vector<std::string> noBus = {"HOME=" + home, "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
  auto m = medians({{kest, "--version"}, {kest, "config"}}, noBus, runs);
  std::printf("no session bus (%d runs, medians)\n", runs);
  std::printf("  kest --version            %7.2f ms\n", m[0]);
  std::printf("  kest config               %7.2f ms   ratio %.2f (target <= 1.2)\n", m[1], m[1] / m[0]);

  // 2. A running keyring with a stored key.
  if (envOr("KEST_TEST_KEYRING") != "unlocked") {
    std::printf("with a stored key: skipped (run under tests/secret-service/run-with-keyring.sh)\n");
  } else {
    const std::string prevHome = envOr("HOME");
    if (auto s = kest::config::WriteStoredKey("sk-bench-0123456789"); !s) {
      std::fprintf(stderr, "storing the key: %s\n", s.error().message().c_str());
      return 1;
    }
    std::vector<std::string> withBus = noBus;
    withBus.push_back("DBUS_SESSION_BUS_ADDRESS=" + envOr("DBUS_SESSION_BUS_ADDRESS"));
    withBus.push_back("XDG_RUNTIME_DIR=" + envOr("XDG_RUNTIME_DIR"));
    const std::string lookup = (std::filesystem::path(argv[0]).parent_path() / "secret_lookup").string();
    auto k = medians({{kest, "--version"}, {kest, "config"}, {lookup}}, withBus, runs);
    std::printf("stored key in a running keyring (%d runs, medians)\n", runs);
    std::printf("  kest --version            %7.2f ms\n", k[0]);
    std::printf("  secret_lookup             %7.2f ms\n", k[2]);
    std::printf("  kest config               %7.2f ms   ratio to version + lookup %.2f (target <= 1.0)\n", k[1],
                k[1] / (k[0] + k[2]));
    (void)kest::config::DeleteStoredKey();
  }
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return 0;
}
