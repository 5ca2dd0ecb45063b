#include "snapshot/rules.h"

#include <string.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/text.h"

namespace kest::snapshot {
namespace {

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// line lower-cased as Unicode says, into out; plain ASCII (nearly every source
// line) the quick way.
void lowerLine(std::string_view line, std::string& out) {
  for (unsigned char c : line) {
    if (c >= 0x80) {
      out = ToLower(line);
      return;
    }
  }
  out.assign(line);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

bool isComment(std::string_view trimmed) {
  return trimmed.starts_with("#") || trimmed.starts_with("//");
}

bool isPemBegin(std::string_view line) {
  const std::size_t begin = line.find("-----begin");
  return begin != std::string_view::npos && line.find("private key-----", begin) != std::string_view::npos;
}

char foldASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// s holds word (lower-case) at i, without regard to ASCII case.
bool holdsAt(std::string_view s, std::size_t i, std::string_view word) {
  if (s.size() - i < word.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (foldASCII(s[i + k]) != word[k]) return false;
  }
  return true;
}

// The rule for one line: trimmed, not a comment, and holding "authorization:
// bearer ", or one of the secret words together with "=" or ":", all without
// regard to case. One pass over the line; a line with non-ASCII text is looked at
// again lower-cased as Unicode says (the Kelvin sign is a "k" there).
bool isSecretLine(std::string_view line, bool lowered = false) {
  const std::string_view t = TrimSpace(line);
  if (t.empty() || isComment(t)) return false;
  bool word = false, nonASCII = false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    switch (foldASCII(t[i])) {
      case 'a':
        if (holdsAt(t, i, "authorization: bearer ")) return true;
        word = word || holdsAt(t, i, "api_key") || holdsAt(t, i, "apikey") || holdsAt(t, i, "api-key");
        break;
      case 'p': word = word || holdsAt(t, i, "password"); break;
      case 's': word = word || holdsAt(t, i, "secret"); break;
      case 't': word = word || holdsAt(t, i, "token"); break;
      default: nonASCII = nonASCII || static_cast<unsigned char>(t[i]) >= 0x80; break;
    }
  }
  if (word && t.find_first_of("=:") != std::string_view::npos) return true;
  return nonASCII && !lowered && isSecretLine(ToLower(t), true);
}

}  // namespace

bool SkipDir(std::string_view name) {
  static constexpr std::array<std::string_view, 7> kDirs = {".git", "dist", ".kest", "build", "vendor", "__pycache__",
                                                            "node_modules"};
  for (auto d : kDirs) {
    if (name == d) return true;
  }
  return false;
}

bool IsBinaryName(std::string_view name) {
  static constexpr std::array<std::string_view, 19> kExts = {
      ".db",  ".gz",  ".so",  ".exe",  ".dll",  ".bin",   ".ico",  ".gif",  ".tar",   ".zip",
      ".ttf", ".jpg", ".png", ".pdf", ".jpeg", ".woff", ".dylib", ".woff2", ".sqlite"};
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string ext = ToLower(name.substr(dot));
  for (auto e : kExts) {
    if (ext == e) return true;
  }
  return false;
}

bool ShouldSkipFileByName(std::string_view relPath, std::string_view name, std::int64_t size) {
  if (size > kMaxFileBytes) return true;
  if (IsBinaryName(name)) return true;
  const std::string lname = ToLower(name);
  const std::string lrel = ToLower(relPath);
  if (lname.starts_with(".env")) return true;
  for (auto suffix : {".pem", ".key", ".p12", ".pfx"}) {
    if (endsWith(lname, suffix)) return true;
  }
  if (contains(lname, "id_rsa") || contains(lname, "id_ed25519")) return true;
  for (auto word : {"secret", "credential", "token"}) {
    if (contains(lrel, word)) return true;
  }
  return false;
}

bool ContentRuleApplies(std::string_view content, std::int64_t size) {
  return size >= 1 && size <= kMaxContentCheckBytes && content.find('\0') == std::string_view::npos;
}

// Every sensitive line holds "=" or ":" (a secret word's line, the Bearer header)
// or "-----" (a PEM marker), and lower-casing never makes one of those: so only
// lines holding them are lower-cased and looked at. The text is searched for the
// next of each with memchr and memmem, a few quick passes in all.
bool HasSensitiveContent(std::string_view text) {
  const char* const b = text.data();
  const char* const e = b + text.size();
  auto nextByte = [e](const char* from, char c) {
    const void* p = from < e ? std::memchr(from, c, static_cast<std::size_t>(e - from)) : nullptr;
    return p != nullptr ? static_cast<const char*>(p) : e;
  };
  auto nextDashes = [e](const char* from) {
    const void* p = from < e ? ::memmem(from, static_cast<std::size_t>(e - from), "-----", 5) : nullptr;
    return p != nullptr ? static_cast<const char*>(p) : e;
  };
  const char* eq = nextByte(b, '=');
  const char* colon = nextByte(b, ':');
  const char* dashes = nextDashes(b);
  std::string lower;
  for (;;) {
    const char* hit = std::min({eq, colon, dashes});
    if (hit == e) return false;
    const void* nlBefore = ::memrchr(b, '\n', static_cast<std::size_t>(hit - b));
    const char* start = nlBefore != nullptr ? static_cast<const char*>(nlBefore) + 1 : b;
    const char* end = nextByte(hit, '\n');
    const std::string_view line(start, static_cast<std::size_t>(end - start));
    if ((eq < end || colon < end) && isSecretLine(line)) return true;
    if (dashes < end) {
      lowerLine(line, lower);
      if (isPemBegin(lower)) return true;
    }
    if (end == e) return false;
    const char* after = end + 1;
    if (eq < after) eq = nextByte(after, '=');
    if (colon < after) colon = nextByte(after, ':');
    if (dashes < after) dashes = nextDashes(after);
  }
}

}  // namespace kest::snapshot
