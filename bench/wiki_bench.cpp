// Project-context benchmark: loadProjectContext, which every chat and `do` run pays
// at start, against a bare metadata walk of the same tree (readdir and lstat of
// every entry, no file opened) in the same process. Medians of several runs; the
// figure to watch is the ratio (target: at most 1.5). kestMarkdownDocs with whole
// bodies, which reads every document, is shown for scale.
//
//   wiki_bench [documents] [runs]
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "project/wiki.h"
#include "wiki_gen.h"

namespace {

using Clock = std::chrono::steady_clock;

// Every entry under dir, lstat-ed, links not followed.
std::size_t bareWalk(int dirFd) {
  std::size_t n = 0;
  int dupFd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  DIR* d = ::fdopendir(dupFd);
  if (d == nullptr) return 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0))) continue;
    struct stat st;
    if (::fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    ++n;
    if (S_ISDIR(st.st_mode)) {
      int sub = ::openat(dirFd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) {
        n += bareWalk(sub);
        ::close(sub);
      }
    }
  }
  ::closedir(d);
  return n;
}

double medianMs(int runs, const std::function<void()>& f) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    f();
    t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  kest::bench::WikiShape shape;
  if (argc > 1) shape.documents = std::atoi(argv[1]);
  const int runs = argc > 2 ? std::atoi(argv[2]) : 9;
  std::string tmpl = (std::filesystem::temp_directory_path() / "kest-wiki-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const std::string project = tmpl;
  kest::bench::GenerateWiki(project, shape);
  std::printf("wiki: %d documents of ~%zu bytes\n", shape.documents, shape.bytesPerDocument);

  // Warm the page cache and the dentry cache for both sides alike.
  std::size_t entries = 0;
  std::size_t contextBytes = 0;
  auto walk = [&] {
    int fd = ::open((project + "/.kest").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    entries = bareWalk(fd);
    ::close(fd);
  };
  auto context = [&] { contextBytes = kest::project::loadProjectContext(project).size(); };
  walk();
  context();

  const double walkMs = medianMs(runs, walk);
  const double contextMs = medianMs(runs, context);
  std::size_t docs = 0;
  const double allDocsMs = medianMs(std::max(1, runs / 3), [&] { docs = kest::project::kestMarkdownDocs(project, 0).size(); });

  std::printf("bare metadata walk        %8.2f ms  (%zu entries)\n", walkMs, entries);
  std::printf("loadProjectContext        %8.2f ms  (%zu bytes)   ratio %.2f (target <= 1.5)\n", contextMs,
              contextBytes, contextMs / walkMs);
  std::printf("kestMarkdownDocs(0)       %8.2f ms  (%zu documents, every body read)\n", allDocsMs, docs);
  std::error_code ec;
  std::filesystem::remove_all(project, ec);
  return 0;
}
