// The agent's reading tools on a large project. Generates a tree of about
// 100,000 small text files (the project's own packages only, so the tools and the
// reference programs read the same files) plus one flat folder of 100,000
// entries, then times, warm cache, medians of five:
//   1. search_code for a text that is nowhere      vs  grep -rnF of it
//   2. search_code for a text that stops at 60     vs  grep -rnF … | head -60
//   3. list_files of the flat folder               vs  LC_ALL=C ls -A of it
// The reference programs run with LC_ALL=C, their fastest form. Figures are
// printed as ratios, never asserted (targets: 1, 2 <= 1x; 3 <= 0.5x).
//
//   agent_tools_bench [--files N] [--dir PATH] [--keep]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "bench_util.h"
#include "project_tree.h"

namespace {

using kest::bench::Clock;
using kest::bench::medianMs;

// Runs argv with LC_ALL=C and standard output on /dev/null; waits for it.
void runQuiet(std::vector<std::string> args) {
  std::vector<std::string> envStore;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "LC_ALL=", 7) != 0) envStore.emplace_back(*e);
  }
  envStore.emplace_back("LC_ALL=C");
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  kest::bench::runQuiet(std::move(args), envp.data());
}

}  // namespace

int main(int argc, char** argv) {
  kest::bench::TreeBenchArgs args;
  if (int status =
          kest::bench::ParseTreeBenchArgs(argc, argv, "agent_tools_bench", "/tmp/kest-tools-bench-XXXXXX", &args);
      status != 0) {
    return status;
  }
  const std::size_t files = args.files;
  const std::string& dir = args.dir;
  const std::string root = dir + "/project";

  kest::bench::ProjectTreeOptions o;
  o.sourceFiles = files;
  o.nodeModulesFiles = 0;
  o.vendorFiles = 0;
  o.gitFiles = 0;
  o.binaryEvery = 0;
  o.goModule = false;
  auto genStart = Clock::now();
  auto stats = kest::bench::GenerateProjectTree(root, o);
  // The flat folder sits beside the tree, under a name search_code skips, so the
  // searches read the generated tree only (grep is told to skip it too).
  ::mkdir((root + "/node_modules").c_str(), 0755);
  std::string flatDir = root + "/node_modules/flat";
  ::mkdir(flatDir.c_str(), 0755);
  for (std::size_t i = 0; i < files; ++i) {
    std::string p = flatDir + "/entry" + std::to_string(i * 7919 % (files * 10)) + ".txt";
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
  }
  std::printf("tree: %zu text files, %zu folders, %.1f MiB, plus a flat folder of %zu entries (%.1f s)\n",
              stats.files, stats.dirs, stats.bytes / 1048576.0, files,
              std::chrono::duration<double>(Clock::now() - genStart).count());

  kest::agent::Agent agent;
  agent.Dir = root;
  kest::Context ctx = kest::Context::Background();
  auto tool = [&](const char* name, const std::string& input) { return agent.execTool(ctx, name, input); };

  const std::string none = "zq-no-such-text-qz";
  const std::string common = "package ";
  std::string lastNone, lastCommon, lastList;
  double toolNone = medianMs(5, [&] { lastNone = tool("search_code", "{\"query\":\"" + none + "\"}").Text; });
  double grepNone = medianMs(5, [&] { runQuiet({"grep", "-rnF", "--exclude-dir=node_modules", none, root}); });
  double tool60 = medianMs(5, [&] { lastCommon = tool("search_code", "{\"query\":\"" + common + "\"}").Text; });
  double grep60 = medianMs(5, [&] {
    runQuiet({"bash", "-c", "grep -rnF --exclude-dir=node_modules \"$0\" \"$1\" | head -60", common, root});
  });
  double toolList = medianMs(5, [&] { lastList = tool("list_files", "{\"path\":\"node_modules/flat\"}").Text; });
  double ls = medianMs(5, [&] { runQuiet({"ls", "-A", flatDir}); });

  auto lines = [](const std::string& s) { return std::count(s.begin(), s.end(), '\n') + (s.empty() ? 0 : 1); };
  std::printf("search_code, no match:     %9.2f ms   grep -rnF:            %9.2f ms   %.2fx  (target <= 1x)  [%s]\n",
              toolNone, grepNone, toolNone / grepNone, lastNone.c_str());
  std::printf("search_code, 60 matches:   %9.2f ms   grep -rnF | head -60: %9.2f ms   %.2fx  (target <= 1x)  [%ld lines]\n",
              tool60, grep60, tool60 / grep60, static_cast<long>(lines(lastCommon)));
  std::printf("list_files, %zu entries: %9.2f ms   LC_ALL=C ls -A:       %9.2f ms   %.2fx  (target <= 0.5x)  [%ld lines]\n",
              files, toolList, ls, toolList / ls, static_cast<long>(lines(lastList)));

  if (args.made && !args.keep) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  } else {
    std::printf("tree kept in %s\n", dir.c_str());
  }
  return 0;
}
