// A deterministic project wiki for benchmarks: `.kest` with its seed files and
// `count` Markdown documents of about `bytes` bytes each spread over the wiki's
// folders (200 to a folder, some nested), with distinct modification times, plus
// runs/ and snapshots/ folders the wiki readers must skip. The same arguments
// always give the same bytes and times.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace kest::bench {

struct WikiShape {
  int documents = 20000;
  std::size_t bytesPerDocument = 8192;
  std::uint64_t seed = 0x6b657374;  // "kest"
};

inline void GenerateWiki(const std::string& projectDir, const WikiShape& shape = {}) {
  namespace fs = std::filesystem;
  static const char* kFolders[] = {"learnings", "decisions", "architecture", "entities", "bugs"};
  static const char* kWords[] = {"retry",  "backoff", "cache",  "index",   "lock",    "token",  "stream",
                                 "parser", "ledger",  "schema", "handler", "timeout", "buffer", "client"};
  const fs::path kest = fs::path(projectDir) / ".kest";
  fs::create_directories(kest / "runs");
  fs::create_directories(kest / "snapshots" / "20260101-000000");
  auto write = [](const fs::path& p, const std::string& text, std::int64_t mtime) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    timespec t[2] = {{mtime, 0}, {mtime, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), t, 0);
  };
  write(kest / "index.md", "# Project Wiki\n\nGenerated for benchmarks.\n", 1700000000);
  write(kest / "memory.md", "# Project Memory\n\n- generated\n", 1700000001);
  write(kest / "schema.md", "# Wiki Schema\n", 1700000002);
  write(kest / "log.md", "# Session Log\n\n", 1700000003);
  for (int i = 0; i < 50; ++i) write(kest / "runs" / ("run-" + std::to_string(i) + ".md"), "# run\n", 1700000004);

  std::uint64_t s = shape.seed;
  auto next = [&s] {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  };
  for (int i = 0; i < shape.documents; ++i) {
    const int bucket = i / 200;
    fs::path dir = kest / kFolders[bucket % 5];
    if (bucket % 3 == 1) dir /= "topic-" + std::to_string(bucket);
    if (bucket % 7 == 2) dir /= "deep";
    fs::create_directories(dir);
    std::string text = "# " + std::string(kWords[next() % 14]) + " note " + std::to_string(i) + "\n\n";
    while (text.size() < shape.bytesPerDocument) {
      text += kWords[next() % 14];
      text += (next() % 11 == 0) ? ".\n" : " ";
    }
    char name[32];
    std::snprintf(name, sizeof name, "doc-%05d.md", i);
    // Distinct times spread over a year, in an order unrelated to the names.
    write(dir / name, text, 1710000000 + static_cast<std::int64_t>(next() % 31536000));
  }
}

}  // namespace kest::bench
