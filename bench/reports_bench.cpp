// Chat report benchmark. The reports are built on the chat's interface thread, so
// they must cost about what the obvious command-line tool costs for the same job:
//   1. /recall (recallWiki) over the 20,000-document wiki of wiki_gen.h against
//      `grep -rFic` with the same phrase and terms over the same files;
//   2. /audit (auditTrail, limit 12) on a 1,000,000-line audit.jsonl against
//      `tail -n 12`;
//   3. /status (projectStatus, whose cost here is counting that log) against
//      `wc -l`.
// Each side runs three times (files in the page cache) and its best time counts.
// Prints times and ratios; asserts nothing.
//
//   reports_bench [--docs N] [--audit-lines N] [--keep]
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
#include <string>

#include "chat/reports.h"
#include "project/wiki.h"
#include "wiki_gen.h"

namespace {

using Clock = std::chrono::steady_clock;

double bestMs(const std::function<void()>& fn) {
  double best = 1e300;
  for (int i = 0; i < 3; ++i) {
    auto start = Clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return best;
}

void shell(const std::string& cmd) {
  if (std::system((cmd + " >/dev/null").c_str()) == -1) std::perror("system");
}

void writeAudit(const std::string& path, long lines) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  static const char* kTools[] = {"read_file", "write_file", "run_shell", "list_files", "search_code", "verify_app"};
  for (long i = 0; i < lines; ++i) {
    out << R"({"input_summary":"path=src/module_)" << i % 997 << R"(.go lines=)" << i % 120 << R"(","ok":)"
        << (i % 17 ? "true" : "false") << R"(,"result_summary":"wrote )" << i % 4096
        << R"( bytes","time":"2025-01-31T14:05:09+01:00","tool":")" << kTools[i % 6] << "\"}\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  int docs = 20000;
  long auditLines = 1000000;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--docs") && i + 1 < argc)
      docs = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--audit-lines") && i + 1 < argc)
      auditLines = std::atol(argv[++i]);
    else if (!std::strcmp(argv[i], "--keep"))
      keep = true;
  }
  const std::string root =
      std::filesystem::temp_directory_path() / ("kest-reports-bench-" + std::to_string(::getpid()));
  const std::string wiki = root + "/wiki-project";
  const std::string audit = root + "/audit-project";
  std::filesystem::create_directories(wiki);
  std::filesystem::create_directories(audit);

  kest::bench::WikiShape shape;
  shape.documents = docs;
  kest::bench::GenerateWiki(wiki, shape);
  (void)kest::project::ensureKestWiki(audit);
  writeAudit(audit + "/.kest/audit.jsonl", auditLines);

  const std::string query = "retry backoff";
  std::string recallOut;
  const double recallMs = bestMs([&] { recallOut = kest::chat::recallWiki(wiki, query, 8); });
  const double grepMs =
      bestMs([&] { shell("grep -rFic -e 'retry backoff' -e retry -e backoff '" + wiki + "/.kest'"); });

  std::string auditOut;
  const double auditMs = bestMs([&] { auditOut = kest::chat::auditTrail(audit, 12); });
  const double tailMs = bestMs([&] { shell("tail -n 12 '" + audit + "/.kest/audit.jsonl'"); });

  std::string statusOut;
  const double statusMs = bestMs([&] { statusOut = kest::chat::projectStatus({}, audit); });
  const double wcMs = bestMs([&] { shell("wc -l '" + audit + "/.kest/audit.jsonl'"); });

  std::printf("wiki: %d documents of %zu bytes; audit log: %ld lines\n", docs, shape.bytesPerDocument, auditLines);
  std::printf("/recall %-16s %8.1f ms   grep -rFic %8.1f ms   ratio %.2fx (target <= 2)\n",
              ("\"" + query + "\"").c_str(), recallMs, grepMs, recallMs / grepMs);
  std::printf("/audit 12                %8.2f ms   tail -n 12 %8.2f ms   ratio %.2fx (target <= 3)\n", auditMs, tailMs,
              auditMs / tailMs);
  std::printf("/status                  %8.1f ms   wc -l      %8.1f ms   ratio %.2fx (target <= 3)\n", statusMs, wcMs,
              statusMs / wcMs);
  std::printf("%s\n", statusOut.substr(statusOut.rfind('\n') + 1).c_str());
  if (keep) {
    std::printf("kept %s\n", root.c_str());
  } else {
    std::filesystem::remove_all(root);
  }
  return 0;
}
