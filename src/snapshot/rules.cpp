#include "snapshot/rules.h"

#include <array>
#include <cstring>

#include "base/text.h"

namespace kest::snapshot {
namespace {

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// The text lower-cased as Unicode says; plain ASCII (nearly every source file) the
// quick way.
std::string lowered(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return ToLower(text);
  }
  return ToLowerASCII(text);
}

// The line of text around byte pos, without its "\n".
std::string_view lineAt(std::string_view text, std::size_t pos) {
  std::size_t start = text.rfind('\n', pos);
  start = start == std::string_view::npos ? 0 : start + 1;
  std::size_t end = text.find('\n', pos);
  if (end == std::string_view::npos) end = text.size();
  return text.substr(start, end - start);
}

bool isComment(std::string_view trimmed) {
  return trimmed.starts_with("#") || trimmed.starts_with("//");
}

bool isPemBegin(std::string_view line) {
  const std::size_t begin = line.find("-----begin");
  return begin != std::string_view::npos && line.find("private key-----", begin) != std::string_view::npos;
}

constexpr std::array<std::string_view, 6> kSecretWords = {"api_key", "apikey", "api-key", "password", "secret", "token"};

bool isSecretLine(std::string_view line) {
  std::string_view t = TrimSpace(line);
  if (t.empty() || isComment(t)) return false;
  if (contains(t, "authorization: bearer ")) return true;
  if (t.find_first_of("=:") == std::string_view::npos) return false;
  for (auto w : kSecretWords) {
    if (contains(t, w)) return true;
  }
  return false;
}

// Whether any line holding an occurrence of needle satisfies pred. Searching the
// whole text for the needle first keeps the common case (no hit) quick.
template <typename Pred>
bool anyLineWith(std::string_view text, std::string_view needle, Pred pred) {
  std::size_t pos = 0;
  while ((pos = text.find(needle, pos)) != std::string_view::npos) {
    std::string_view line = lineAt(text, pos);
    if (pred(line)) return true;
    pos = static_cast<std::size_t>(line.data() + line.size() - text.data()) + 1;
    if (pos >= text.size()) break;
  }
  return false;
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

bool HasSensitiveContent(std::string_view text) {
  const std::string lower = lowered(text);
  const std::string_view t = lower;
  if (anyLineWith(t, "-----begin", isPemBegin)) return true;
  if (anyLineWith(t, "authorization: bearer ", isSecretLine)) return true;
  for (auto w : kSecretWords) {
    if (anyLineWith(t, w, isSecretLine)) return true;
  }
  return false;
}

}  // namespace kest::snapshot
