#include "agent/harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "agent/agent.h"
#include "agent/tree.h"
#include "base/unique_fd.h"
#include "kestfs/walk.h"

namespace kest::agent {

namespace {

// A Go source file bigger than this is only searched this far for its package
// clause, which comes first in any real file.
constexpr size_t kSourceReadCap = 16u << 20;

bool shellSafe(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '/' || c == '-';
}

// word as one shell word: unchanged when it holds only safe characters, else in
// single quotes (a ' inside becomes '\'').
std::string shellQuote(const std::string& word) {
  if (!word.empty() && std::all_of(word.begin(), word.end(), shellSafe)) return word;
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

// Reads a regular file under dirfd without following a link or blocking on a
// FIFO, up to the cap. Empty when it is anything else or unreadable.
std::string readSource(int dirfd, const char* name) {
  UniqueFd fd(::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return "";
  std::string data;
  struct stat st;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
    char buf[65536];
    while (data.size() < kSourceReadCap) {
      ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, kSourceReadCap - data.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
  }
  return data;
}

// Names in dir of entries of the wanted kind: directories (not links to them),
// or everything else.
std::vector<std::string> listNames(int dirfd, bool wantDirs) {
  std::vector<std::string> names;
  (void)kestfs::ForEachEntry(dirfd, "", [&](std::string_view name, unsigned char type) {
    if ((type == DT_DIR) == wantDirs) names.emplace_back(name);
    return true;
  });
  std::sort(names.begin(), names.end());
  return names;
}

bool holdsMainPackage(int dirfd) {
  for (const std::string& name : listNames(dirfd, false)) {
    if (!name.ends_with(".go") || name.ends_with("_test.go")) continue;
    if (readSource(dirfd, name.c_str()).find("package main") != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> goMainDir(const std::string& root) {
  UniqueFd rootfd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!rootfd.valid()) return std::nullopt;
  struct stat st;
  if (::fstatat(rootfd.get(), "go.mod", &st, 0) != 0) return std::nullopt;
  if (holdsMainPackage(rootfd.get())) return ".";
  UniqueFd cmd(::openat(rootfd.get(), "cmd", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!cmd.valid()) return std::nullopt;
  for (const std::string& name : listNames(cmd.get(), true)) {
    UniqueFd sub(::openat(cmd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.valid() && holdsMainPackage(sub.get())) return "./cmd/" + name;
  }
  return std::nullopt;
}

std::vector<verify::Check> smokeChecks(const std::string& mainDir) {
  verify::Check build;
  build.Type = "cli";
  build.Command = std::string("go build -o ") + kSmokeBinary + " " + shellQuote(mainDir);
  verify::Check run;
  run.Type = "cli";
  run.Command = std::string("./") + kSmokeBinary + " --help";
  return {build, run};
}

verify::Result Agent::harnessVerify() const {
  std::vector<verify::Check> checks;
  if (auto mainDir = goMainDir(Dir)) checks = smokeChecks(*mainDir);
  return verify::Run(Dir, BuildEnv(Env), checks, std::chrono::nanoseconds(0));
}

}  // namespace kest::agent
