// Verification planning benchmark. Generates a Go project of about 100,000 files
// with no test file of its own but large node_modules, vendor and .git folders
// (which do hold test files a walk must not find), then times:
//   1. PlanSteps: the marker look-ups and the test-file walk that decides the
//      steps of a verification;
//   2. the baseline check's detection of the same project;
// against `find` walking the same tree with the same prunes, in the same run
// (warm cache, medians of five). Figures are printed, never asserted.
//
//   verify_bench [--files N] [--dir PATH] [--keep]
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
#include <functional>
#include <string>
#include <vector>

#include "bench_util.h"
#include "project_tree.h"
#include "selfcheck/detect.h"
#include "verify/plan.h"

namespace {

using kest::bench::Clock;
using kest::bench::medianMs;

// find with the walk's prunes, stopping at the first test file like the walk does.
void runFind(const std::string& root) {
  std::vector<std::string> args = {"find",   root,           "-name",  ".git",  "-prune", "-o",
                                   "-name",  "node_modules", "-prune", "-o",    "-name",  "vendor",
                                   "-prune", "-o",           "-name",  ".kest", "-prune", "-o",
                                   "-name",  "*_test.go",    "-print", "-quit"};
  kest::bench::runQuiet(std::move(args));
}

}  // namespace

int main(int argc, char** argv) {
  kest::bench::TreeBenchArgs args;
  if (int status = kest::bench::ParseTreeBenchArgs(argc, argv, "verify_bench", "/tmp/kest-verify-bench-XXXXXX", &args);
      status != 0) {
    return status;
  }
  const std::size_t files = args.files;
  const std::string& dir = args.dir;
  const std::string root = dir + "/project";

  kest::bench::ProjectTreeOptions o;
  o.sourceFiles = files / 5;
  o.nodeModulesFiles = files / 2;
  o.vendorFiles = files / 5;
  o.gitFiles = files - o.sourceFiles - o.nodeModulesFiles - o.vendorFiles;
  o.testFileInProject = false;
  o.testFilesInSkipped = true;
  auto genStart = Clock::now();
  auto stats = kest::bench::GenerateProjectTree(root, o);
  std::printf("tree: %zu files, %zu folders, %.1f MiB (generated in %.1f s)\n", stats.files, stats.dirs,
              stats.bytes / 1048576.0, std::chrono::duration<double>(Clock::now() - genStart).count());
  std::printf("  own packages %zu, node_modules %zu, vendor %zu, .git %zu\n", o.sourceFiles,
              o.nodeModulesFiles, o.vendorFiles, o.gitFiles);

  std::size_t steps = 0;
  double plan = medianMs(5, [&] { steps = kest::verify::PlanSteps(root).size(); });
  std::size_t commands = 0;
  double detect = medianMs(5, [&] { commands = kest::selfcheck::Detect(root).commands.size(); });
  double find = medianMs(5, [&] { runFind(root); });

  std::printf("find with the same prunes:       %8.2f ms\n", find);
  std::printf("verification planning:           %8.2f ms  (%zu steps)   %.2fx find  (target <= 1.5x)\n", plan,
              steps, plan / find);
  std::printf("baseline check detection:        %8.2f ms  (%zu commands) %.2fx find\n", detect, commands,
              detect / find);

  if (args.made && !args.keep) std::filesystem::remove_all(dir);
  if (args.keep) std::printf("kept %s\n", dir.c_str());
  return 0;
}
