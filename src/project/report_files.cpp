#include "project/report_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/text.h"
#include "kestfs/beneath.h"
#include "kestfs/kestfs.h"
#include "kestfs/walk.h"
#include "project/layout.h"

namespace kest::project {

namespace {

// Lines are read this much at a time.
constexpr std::size_t kChunk = 1u << 20;

bool isAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

// `.kest` in the project, or a folder beneath it, opened without following a link:
// a symlinked `.kest` reads as having no records.
std::optional<UniqueFd> openKestDir(const std::string& projectDir, std::string_view sub) {
  auto dir = OpenKest(projectDir, sub);
  if (!dir) return std::nullopt;
  return std::move(*dir);
}

// A regular file in the folder dirFd, not through a link, without blocking.
std::optional<UniqueFd> openRecord(int dirFd, std::string_view name, struct stat* st) {
  auto fd = kestfs::OpenRegularAt(dirFd, name, name, st);
  if (!fd) return std::nullopt;
  return std::move(*fd);
}

std::optional<std::string> readRecord(int dirFd, std::string_view name, std::size_t cap) {
  auto fd = openRecord(dirFd, name);
  if (!fd) return std::nullopt;
  std::string text;
  if (!kestfs::ReadAll(fd->get(), &text, std::string(name), cap) || text.size() > cap) return std::nullopt;
  return text;
}

// Calls fn with each line of the file (split at line feeds, without them), reading
// it a chunk at a time. False when a read fails.
bool forEachLine(int fd, const std::function<void(std::string_view)>& fn) {
  std::string buf;
  std::size_t start = 0;  // where the unfinished line begins in buf
  for (;;) {
    if (start > 0) {
      buf.erase(0, start);
      start = 0;
    }
    const std::size_t have = buf.size();
    buf.resize(have + kChunk);
    ssize_t n = ::read(fd, buf.data() + have, kChunk);
    if (n < 0) {
      buf.resize(have);
      if (errno == EINTR) continue;
      return false;
    }
    buf.resize(have + static_cast<std::size_t>(n));
    if (n == 0) break;
    const char* base = buf.data();
    std::size_t scanFrom = have;
    while (const void* nl = std::memchr(base + scanFrom, '\n', buf.size() - scanFrom)) {
      auto end = static_cast<std::size_t>(static_cast<const char*>(nl) - base);
      fn(std::string_view(base + start, end - start));
      start = end + 1;
      scanFrom = start;
    }
  }
  fn(std::string_view(buf).substr(start));
  return true;
}

bool isBlank(std::string_view line) {
  // Most lines start with a printable ASCII byte; only the rest need decoding.
  if (line.empty()) return true;
  auto c = static_cast<unsigned char>(line.front());
  if (c < 0x80 && !isAsciiSpace(c)) return false;
  return TrimSpace(line).empty();
}

std::int64_t countNonEmptyLinesAt(int fd) {
  std::int64_t count = 0;
  if (!forEachLine(fd, [&](std::string_view line) { count += isBlank(line) ? 0 : 1; })) return 0;
  return count;
}

int memoryNoteCountAt(int fd) {
  int count = 0;
  if (!forEachLine(fd, [&](std::string_view line) { count += TrimSpace(line).starts_with("- ") ? 1 : 0; })) {
    return 0;
  }
  return count;
}

// Calls fn with the name and status (not following links) of each entry of the
// folder dirFd. False when the folder cannot be listed.
bool forEachEntry(int dirFd, const std::function<void(std::string_view, const struct stat&)>& fn) {
  Status listed = kestfs::ForEachEntry(dirFd, ".kest", [&](std::string_view name, unsigned char) {
    struct stat st {};
    if (::fstatat(dirFd, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) fn(name, st);
    return true;
  });
  return listed.has_value();
}

int countFilesAt(int dirFd, std::string_view ext) {
  int count = 0;
  forEachEntry(dirFd, [&](std::string_view name, const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return;
    auto dot = name.rfind('.');
    if (dot != std::string_view::npos && EqualFoldASCII(name.substr(dot), ext)) ++count;
  });
  return count;
}

// The last `limit` lines of the file that are not blank, oldest first, reading
// backwards from its end only as far as needed. Nothing when it cannot be read.
std::optional<std::vector<std::string>> lastNonBlankLines(int fd, int limit) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  std::vector<std::string> taken;  // newest first
  std::string partial;             // a line whose beginning is not read yet
  auto pos = static_cast<std::size_t>(st.st_size);
  std::string chunk;
  while (pos > 0 && static_cast<int>(taken.size()) < limit) {
    std::size_t n = std::min<std::size_t>(pos, 64 * 1024);
    pos -= n;
    chunk.resize(n);
    std::size_t got = 0;
    while (got < n) {
      ssize_t r = ::pread(fd, chunk.data() + got, n - got, static_cast<off_t>(pos + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return std::nullopt;
      got += static_cast<std::size_t>(r);
    }
    std::string text = chunk + partial;
    std::size_t end = text.size();
    while (end > 0 && static_cast<int>(taken.size()) < limit) {
      std::size_t nl = text.rfind('\n', end - 1);
      if (nl == std::string::npos) break;
      std::string_view line(text.data() + nl + 1, end - nl - 1);
      if (!isBlank(line)) taken.emplace_back(line);
      end = nl;
    }
    partial = text.substr(0, end);
  }
  if (pos == 0 && static_cast<int>(taken.size()) < limit && !isBlank(partial)) taken.push_back(partial);
  std::reverse(taken.begin(), taken.end());
  return taken;
}

}  // namespace kest::project
