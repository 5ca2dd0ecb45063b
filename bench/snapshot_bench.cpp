// Rollback snapshot benchmark. Generates a deterministic project at the edge of the
// snapshot budget (1,150 nested text files, ~45 MiB), then times with a warm cache,
// median of five:
//   1. CreateSnapshot against `cp -a --reflink=never` of the same tree;
//   2. RestoreSnapshot after 10% of the files changed and 100 were added, against
//      copying the snapshot's files back the same way.
// Prints medians and ratios, never asserts.
//
//   snapshot_bench [--dir D] [--keep]
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "project_tree.h"
#include "snapshot/snapshot.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using kest::bench::Clock;
using kest::bench::median;
using kest::bench::msSince;

// The project: 1,150 Go files of ~40 KB in folders nested four deep, ~45 MiB, at
// the edge of the snapshot budget (the tree generator the project walks share).
std::vector<std::string> generate(const std::string& root) {
  kest::bench::ProjectTreeOptions o;
  o.sourceFiles = 1150;
  o.nodeModulesFiles = 0;
  o.vendorFiles = 0;
  o.gitFiles = 0;
  o.filesPerDir = 20;
  o.depth = 4;
  o.fileBytes = 40000;
  const auto stats = kest::bench::GenerateProjectTree(root, o);
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) files.push_back(fs::relative(e.path(), root).string());
  }
  std::sort(files.begin(), files.end());
  std::printf("project: %zu files, %.1f MiB\n", stats.files, stats.bytes / 1048576.0);
  return files;
}

void writeFile(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

void run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) std::abort();
  int status;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
}

// Changes every tenth file and adds 100 new ones.
void mutate(const std::string& root, const std::vector<std::string>& files, int round) {
  kest::bench::detail::TreeRand r{static_cast<std::uint64_t>(round) * 7919 + 1};
  for (std::size_t i = 0; i < files.size(); i += 10) {
    writeFile(root + "/" + files[i], kest::bench::detail::textContent(r, 4096, "changed"));
  }
  for (int i = 0; i < 100; ++i) {
    writeFile(root + "/added/r" + std::to_string(round) + "/n" + std::to_string(i) + ".go",
              kest::bench::detail::textContent(r, 2048, "added"));
  }
}

std::string snapshotFolder(const std::string& root, const std::string& shortID) {
  for (const auto& e : fs::directory_iterator(root + "/.kest/snapshots")) {
    if (e.path().filename().string().starts_with(shortID)) return e.path();
  }
  std::abort();
}

}  // namespace

int main(int argc, char** argv) {
  std::string base;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc) base = argv[++i];
    if (std::strcmp(argv[i], "--keep") == 0) keep = true;
  }
  if (base.empty()) {
    char tmpl[] = "/tmp/kest-snapshot-bench-XXXXXX";
    base = ::mkdtemp(tmpl);
  }
  const std::string project = base + "/project";
  const std::string copy = base + "/copy";
  const auto files = generate(project);

  auto create = [&] {
    auto c = kest::snapshot::CreateSnapshot(project);
    if (!c || c->ShortID.empty()) {
      std::fprintf(stderr, "snapshot failed: %s\n", c ? c->Note.c_str() : c.error().message().c_str());
      std::exit(1);
    }
    return c->ShortID;
  };

  // Warm the cache.
  fs::remove_all(snapshotFolder(project, create()));
  run({"cp", "-a", "--reflink=never", project, copy});
  fs::remove_all(copy);

  std::vector<double> snap, cp;
  for (int i = 0; i < 5; ++i) {
    auto t0 = Clock::now();
    const std::string id = create();
    snap.push_back(msSince(t0));
    fs::remove_all(snapshotFolder(project, id));
    t0 = Clock::now();
    run({"cp", "-a", "--reflink=never", project, copy});
    cp.push_back(msSince(t0));
    fs::remove_all(copy);
  }
  std::printf("CreateSnapshot   median %.1f ms   cp -a %.1f ms   ratio %.2fx (target <= 1.5x)\n", median(snap),
              median(cp), median(snap) / median(cp));

  const std::string id = create();
  const std::string stored = snapshotFolder(project, id) + "/files/.";
  std::vector<double> restore, back;
  for (int i = 0; i < 5; ++i) {
    mutate(project, files, 2 * i);
    auto t0 = Clock::now();
    auto s = kest::snapshot::RestoreSnapshot(project, id);
    restore.push_back(msSince(t0));
    if (!s) {
      std::fprintf(stderr, "restore failed: %s\n", s.error().message().c_str());
      return 1;
    }
    mutate(project, files, 2 * i + 1);
    t0 = Clock::now();
    run({"cp", "-a", "--reflink=never", stored, project + "/"});
    back.push_back(msSince(t0));
    fs::remove_all(project + "/added");
  }
  std::printf("RestoreSnapshot  median %.1f ms   cp -a back %.1f ms   ratio %.2fx (target <= 1.5x)\n", median(restore),
              median(back), median(restore) / median(back));
  if (!keep) fs::remove_all(base);
  return 0;
}
