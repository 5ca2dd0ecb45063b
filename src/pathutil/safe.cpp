/*
 * Resolves a path below a root one component at a time, asking the file system about each prefix
 * on the way. scopedResolve does the walk with two stacks, one of settled components and one of
 * those still to come, and returns a list without the root. safeResolve puts the textual refusals
 * in front of it. ScopedJoin, SafeJoin and SafeRel differ in which of the two they call and
 * whether the root is put back.
 */
#include "pathutil/safe.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "base/paths.h"
#include "base/quote.h"
#include "base/text.h"

namespace kest::pathutil {
namespace {

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Pushes the components of path onto the stack so that the first one is on top.
void pushComponents(std::vector<std::string>& stack, std::string_view path) {
  // Works from the end of the text, so "a//b/" pushes b and then a. Empty components are dropped.
  std::size_t end = path.size();
  while (end > 0) {
    std::size_t slash = path.rfind('/', end - 1);
    std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    if (end > start) stack.emplace_back(path.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    end = slash;
  }
}

std::string joined(const std::string& root, const std::vector<std::string>& parts) {
  std::string out = root;
  for (const auto& p : parts) {
    out.push_back('/');
    out += p;
  }
  return out;
}

Result<std::string> readLink(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return Fail(OSError("readlink", path, errno));
    // readlink does not report a cut, so a full buffer may hold only part of the target. Only a
    // shorter result is accepted; otherwise the buffer doubles, from 256 to 512 and on.
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    if (buf.size() >= PATH_MAX) return Fail(OSError("readlink", path, ENAMETOOLONG));
    buf.resize(buf.size() * 2);
  }
}

bool holdsNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

Error nulError() { return Error("path holds a NUL byte", std::make_error_code(std::errc::invalid_argument)); }

// The components of path below root with every link resolved (ScopedJoin).
Result<std::vector<std::string>> scopedResolve(std::string_view rootIn, std::string_view path) {
  if (holdsNul(rootIn) || holdsNul(path)) return Fail(nulError());
  const std::string root(rootIn);
  std::vector<std::string> resolved;  // components below root, none of them a link
  std::vector<std::string> pending;   // still to walk, the next one last
  pushComponents(pending, path);
  int links = 0;
  while (!pending.empty()) {
    std::string comp = std::move(pending.back());
    pending.pop_back();
    if (comp == ".") continue;
    if (comp == "..") {
      if (!resolved.empty()) resolved.pop_back();
      continue;
    }
    resolved.push_back(std::move(comp));
    const std::string full = joined(root, resolved);
    struct stat st;
    // The components before the last are already resolved, so only the last one in full can still
    // be a link.
    if (::lstat(full.c_str(), &st) != 0) {
      // Missing (or under a file, which cannot exist either): kept as written.
      if (errno == ENOENT || errno == ENOTDIR) continue;
      return Fail(OSError("lstat", full, errno));
    }
    if (!S_ISLNK(st.st_mode)) continue;
    // Counted over the whole walk, so a link that points to itself fails here when met for the
    // 41st time.
    if (++links > kMaxLinks) return Fail(OSError("lstat", full, ELOOP));
    auto target = readLink(full);
    if (!target) return Fail(target.error());
    // The link's own name goes first, so that a relative target starts from its folder: with a/l
    // pointing to ../t, a is left, then ".." removes it and t remains. The target is walked before
    // the rest of pending.
    resolved.pop_back();
    if (!target->empty() && target->front() == '/') resolved.clear();
    pushComponents(pending, *target);
  }
  return resolved;
}

// SafeJoin's refusals, then the resolved components.
Result<std::vector<std::string>> safeResolve(std::string_view root, std::string_view path) {
  std::string working(path);
  for (char& c : working) {
    if (c == '\\') c = '/';
  }
  if ((!working.empty() && working.front() == '/') ||
      (working.size() >= 3 && working[1] == ':' && working[2] == '/' && isAsciiLetter(working[0]))) {
    return Fail("absolute path not allowed: " + Quote(path));
  }
  std::string cleaned = CleanPath(working);
  for (const auto& comp : Split(cleaned, "/")) {
    if (comp == "..") return Fail("path traversal not allowed: " + Quote(path));
  }
  // The walk gets the uncleaned text, so that ".." after a link steps up from its target: if a
  // points to x/y, "a/../b" gives x/b, not b.
  auto resolved = scopedResolve(root, working);
  if (!resolved) return Fail(resolved.error().Wrap("path validation failed for " + Quote(path)));
  return resolved;
}

// root followed by the resolved components, cleaned.
std::string joinedClean(std::string_view root, const std::vector<std::string>& resolved) {
  return resolved.empty() ? CleanPath(std::string(root)) : CleanPath(joined(std::string(root), resolved));
}

}  // namespace

Result<std::string> ScopedJoin(std::string_view root, std::string_view path) {
  auto resolved = scopedResolve(root, path);
  if (!resolved) return Fail(resolved.error());
  return joinedClean(root, *resolved);
}

Status RefuseNul(std::string_view path) {
  if (!holdsNul(path)) return {};
  return Fail(nulError().Wrap("path validation failed for " + Quote(path)));
}

Result<std::string> SafeJoin(std::string_view root, std::string_view path) {
  auto resolved = safeResolve(root, path);
  if (!resolved) return Fail(resolved.error());
  return joinedClean(root, *resolved);
}

Result<std::string> SafeRel(std::string_view root, std::string_view path) {
  auto resolved = safeResolve(root, path);
  if (!resolved) return Fail(resolved.error());
  // Needs no cleaning, as the walk keeps no empty, "." or ".." component.
  return Join(*resolved, "/");
}

}  // namespace kest::pathutil
