// Deterministic synthetic project trees for the benchmarks that walk a project
// (verification planning, the agent's project tree and tools): the same options
// always give the same files. A tree is a Go module (or a bare folder) with nested
// packages of source files, plus the heavy folders real projects carry and walks
// must pass over: node_modules, vendor and .git. Files are small text files, or
// binary ones (NUL bytes among random bytes) when asked.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kest::bench {

struct ProjectTreeOptions {
  // Files of the project's own packages (counted in the total below).
  std::size_t sourceFiles = 20000;
  // Files inside each heavy folder at the root; 0 leaves the folder out.
  std::size_t nodeModulesFiles = 50000;
  std::size_t vendorFiles = 20000;
  std::size_t gitFiles = 10000;
  // Files per folder before a new folder is started; folders nest up to depth.
  std::size_t filesPerDir = 40;
  std::size_t depth = 4;
  // Approximate size of each file in bytes.
  std::size_t fileBytes = 400;
  // Every n-th file of the project's own packages is binary (0: none).
  std::size_t binaryEvery = 0;
  // A go.mod at the root and .go names for the project's sources.
  bool goModule = true;
  // Make the last file of the project's own packages a "_test.go" file; put some
  // "_test.go" files inside node_modules and vendor, where walks must not look.
  bool testFileInProject = false;
  bool testFilesInSkipped = true;
  std::uint64_t seed = 1;
};

struct ProjectTreeStats {
  std::size_t files = 0;
  std::size_t dirs = 0;
  std::size_t bytes = 0;
};

namespace detail {

struct TreeRand {
  std::uint64_t s;
  std::uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
};

inline void writeWhole(const std::string& path, std::string_view data, ProjectTreeStats& stats) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  ::close(fd);
  stats.files++;
  stats.bytes += data.size();
}

inline void makeDir(const std::string& path, ProjectTreeStats& stats) {
  if (::mkdir(path.c_str(), 0755) == 0) stats.dirs++;
}

inline std::string textContent(TreeRand& rng, std::size_t size, std::string_view pkg) {
  static constexpr std::string_view kWords[] = {"func",   "return",  "err",     "nil",    "value", "handler",
                                                "config", "request", "context", "buffer", "index"};
  std::string out = "package " + std::string(pkg) + "\n\n";
  while (out.size() < size) {
    out += kWords[rng.next() % (sizeof kWords / sizeof kWords[0])];
    out += (rng.next() % 9 == 0) ? '\n' : ' ';
  }
  out += '\n';
  return out;
}

inline std::string binaryContent(TreeRand& rng, std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = (i % 7 == 0) ? '\0' : static_cast<char>(rng.next());
  return out;
}

// Fills dir with count files spread over nested folders, filesPerDir at a time.
// name(i) gives each file's name; content(i) its bytes.
template <typename Name, typename Content>
void fillFolder(const std::string& dir, std::size_t count, const ProjectTreeOptions& o, Name name,
                Content content, ProjectTreeStats& stats) {
  const std::size_t per = o.filesPerDir == 0 ? 1 : o.filesPerDir;
  const std::size_t fanout = 8;
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t folder = i / per;
    // The folder number written in base fanout gives the nested path.
    std::string path = dir;
    std::size_t f = folder;
    for (std::size_t level = 0; level < o.depth; ++level) {
      path += "/d" + std::to_string(f % fanout);
      makeDir(path, stats);
      f /= fanout;
      if (f == 0) break;
    }
    if (f > 0) {
      path += "/g" + std::to_string(f);
      makeDir(path, stats);
    }
    writeWhole(path + "/" + name(i), content(i), stats);
  }
}

}  // namespace detail

// Writes the tree under root (created if missing). Existing files are overwritten.
inline ProjectTreeStats GenerateProjectTree(const std::string& root, const ProjectTreeOptions& o) {
  using namespace detail;
  ProjectTreeStats stats;
  TreeRand rng{o.seed * 0x9E3779B97F4A7C15ull + 1};
  makeDir(root, stats);
  if (o.goModule) writeWhole(root + "/go.mod", "module example.com/big\n\ngo 1.19\n", stats);

  const std::string ext = o.goModule ? ".go" : ".txt";
  makeDir(root + "/pkg", stats);
  fillFolder(
      root + "/pkg", o.sourceFiles, o,
      [&](std::size_t i) {
        if (o.testFileInProject && i + 1 == o.sourceFiles) return std::string("zz_test.go");
        return "file" + std::to_string(i) + ext;
      },
      [&](std::size_t i) {
        if (o.binaryEvery != 0 && i % o.binaryEvery == 0) return binaryContent(rng, o.fileBytes);
        return textContent(rng, o.fileBytes, "p" + std::to_string(i % 97));
      },
      stats);

  auto heavy = [&](const std::string& folder, std::size_t count, std::string_view fileExt, bool tests) {
    if (count == 0) return;
    makeDir(root + "/" + folder, stats);
    fillFolder(
        root + "/" + folder, count, o,
        [&](std::size_t i) {
          if (tests && i % 1000 == 0) return "lib" + std::to_string(i) + "_test.go";
          return "lib" + std::to_string(i) + std::string(fileExt);
        },
        [&](std::size_t) { return textContent(rng, o.fileBytes, "lib"); }, stats);
  };
  heavy("node_modules", o.nodeModulesFiles, ".js", o.testFilesInSkipped);
  heavy("vendor", o.vendorFiles, ".go", o.testFilesInSkipped);
  if (o.gitFiles != 0) {
    makeDir(root + "/.git", stats);
    makeDir(root + "/.git/objects", stats);
    fillFolder(
        root + "/.git/objects", o.gitFiles, o, [](std::size_t i) { return "obj" + std::to_string(i); },
        [&](std::size_t) { return binaryContent(rng, o.fileBytes / 2 + 1); }, stats);
  }
  return stats;
}

}  // namespace kest::bench
