#include "base/paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/text.h"

namespace kest {

namespace {

bool isUnixSep(char c) { return c == '/'; }
bool isWindowsSep(char c) { return c == '/' || c == '\\'; }

// The cleaned form of path (which holds no volume name). The output is written over
// a copy of the input as Go's lazy buffer does; `changed` reports whether it ever
// differed from the input at the position written, which decides one Windows rule.
struct Cleaned {
  std::string text;
  bool changed = false;
};

template <bool (*IsSep)(char)>
Cleaned cleanElements(std::string_view path, char sep) {
  Cleaned out;
  std::string& buf = out.text;
  buf.reserve(path.size() + 1);
  auto append = [&](char c) {
    if (!out.changed && (buf.size() >= path.size() || path[buf.size()] != c)) out.changed = true;
    buf.push_back(c);
  };

  const std::size_t n = path.size();
  const bool rooted = n > 0 && IsSep(path[0]);
  std::size_t r = 0, dotdot = 0;
  if (rooted) {
    append(sep);
    r = dotdot = 1;
  }
  while (r < n) {
    if (IsSep(path[r])) {
      ++r;  // empty element
    } else if (path[r] == '.' && (r + 1 == n || IsSep(path[r + 1]))) {
      ++r;  // "."
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || IsSep(path[r + 2]))) {
      r += 2;  // "..": back to the previous separator
      if (buf.size() > dotdot) {
        buf.pop_back();
        while (buf.size() > dotdot && !IsSep(buf.back())) buf.pop_back();
        // The separator before the removed element goes too (unless it is the root).
        if (buf.size() > dotdot) buf.pop_back();
      } else if (!rooted) {
        // Nothing to remove in a relative path: ".." stays.
        if (!buf.empty()) append(sep);
        append('.');
        append('.');
        dotdot = buf.size();
      }
    } else {
      if ((rooted && buf.size() != 1) || (!rooted && !buf.empty())) append(sep);
      for (; r < n && !IsSep(path[r]); ++r) append(path[r]);
    }
  }
  if (buf.empty()) append('.');
  return out;
}

// Whether s starts with prefix, ignoring ASCII case and treating both slashes as the
// same; a longer s must have a separator right after the prefix.
bool pathHasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (isWindowsSep(prefix[i])) {
      if (!isWindowsSep(s[i])) return false;
    } else {
      auto up = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
      if (up(prefix[i]) != up(s[i])) return false;
    }
  }
  return s.size() == prefix.size() || isWindowsSep(s[prefix.size()]);
}

// Length of the volume prefix of a UNC path whose host starts at prefixLen: host and
// share, up to (not including) the separator after the share.
std::size_t uncLen(std::string_view path, std::size_t prefixLen) {
  int count = 0;
  for (std::size_t i = prefixLen; i < path.size(); ++i) {
    if (isWindowsSep(path[i]) && ++count == 2) return i;
  }
  return path.size();
}

std::size_t windowsVolumeLen(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':') return 2;  // drive letter, not checked further
  if (path.empty() || !isWindowsSep(path[0])) return 0;
  if (pathHasPrefixFold(path, "\\\\.\\UNC")) return uncLen(path, 8);
  if (pathHasPrefixFold(path, "\\\\.") || pathHasPrefixFold(path, "\\\\?") || pathHasPrefixFold(path, "\\??")) {
    // A device path: the element after the prefix belongs to the volume, so that
    // \\?\C:\ keeps its trailing separator.
    if (path.size() == 3) return 3;
    const std::string_view rest = path.substr(4);
    for (std::size_t i = 0; i < rest.size(); ++i) {
      if (isWindowsSep(rest[i])) return 4 + i;
    }
    return path.size();
  }
  if (path.size() >= 2 && isWindowsSep(path[1])) return uncLen(path, 2);
  return 0;
}

std::string fromSlash(std::string s) {
  for (char& c : s) {
    if (c == '/') c = '\\';
  }
  return s;
}

}  // namespace

Result<std::string> HomeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  for (;;) {
    struct passwd pw;
    struct passwd* found = nullptr;
    const int rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc == 0 && found != nullptr && found->pw_dir != nullptr && *found->pw_dir != '\0') {
      return std::string(found->pw_dir);
    }
    return Fail("$HOME is not defined");
  }
}

Result<std::string> ConfigDir() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') return std::string(xdg);
  auto home = HomeDir();
  if (!home) return Fail(home.error());
  return JoinPath(*home, ".config");
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  return cleanElements<isUnixSep>(path, '/').text;
}

Result<std::string> WorkingDir() {
  // glibc sizes the buffer itself when given none.
  std::unique_ptr<char, decltype(&std::free)> cwd(getcwd(nullptr, 0), &std::free);
  if (!cwd) return Fail(OSError("getwd", "", errno));
  return std::string(cwd.get());
}

Result<std::string> AbsPath(std::string_view path) {
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  auto cwd = WorkingDir();
  if (!cwd) return Fail(cwd.error());
  return JoinPath(*cwd, path);
}

Result<std::string> ProgramPath(std::string_view given) {
  if (!given.empty()) return AbsPath(given);
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return Fail(OSError("readlink", "/proc/self/exe", errno));
  return AbsPath(std::string_view(buf, static_cast<std::size_t>(n)));
}

std::string JoinPath(std::initializer_list<std::string_view> elems) {
  std::string joined;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined.append(e);
  }
  if (joined.empty()) return "";
  return CleanPath(joined);
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  const std::size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::string DirName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return CleanPath(path.substr(0, slash + 1));
}

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  if ((st.st_mode & 0111) == 0) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

}  // namespace

std::string LookPath(std::string_view name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string_view::npos) {
    std::string given(name);
    return isExecutableFile(given) ? given : "";
  }
  const char* path = std::getenv("PATH");
  if (path == nullptr) return "";
  for (const auto& dir : Split(path, ":")) {
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate = JoinPath(dir, name);
    if (isExecutableFile(candidate)) return candidate;
  }
  return "";
}

std::string CleanWindowsPath(std::string_view path) {
  const std::size_t volLen = windowsVolumeLen(path);
  const std::string_view vol = path.substr(0, volLen);
  const std::string_view rest = path.substr(volLen);
  if (rest.empty()) {
    // A bare share (\\server\share) stays as it is; a bare drive means its current
    // directory there.
    if (volLen > 1 && isWindowsSep(path[0]) && isWindowsSep(path[1])) return fromSlash(std::string(path));
    return std::string(path) + ".";
  }
  Cleaned out = cleanElements<isWindowsSep>(rest, '\\');
  if (volLen == 0 && out.changed) {
    // Cleaning must not turn a relative path into one with a drive ("a/../c:" would
    // become "c:") or into a device path ("\a\..\??\c:" into "\??\c:").
    for (char c : out.text) {
      if (isWindowsSep(c)) break;
      if (c == ':') {
        out.text.insert(0, ".\\");
        break;
      }
    }
    if (out.text.size() >= 3 && isWindowsSep(out.text[0]) && out.text[1] == '?' && out.text[2] == '?') {
      out.text.insert(0, "\\.");
    }
  }
  return fromSlash(std::string(vol) + out.text);
}

}  // namespace kest
