/*
 * Decides which project and workspace a memory read or write applies to. A workspace comes from
 * the client's file root when it reports exactly one usable root, and otherwise from the fallback
 * the caller supplies. A root URI is split, limited to local files, percent-decoded and cleaned
 * before its folder name and ID are taken. The scope functions then weigh that workspace against
 * the names in the request. Length checks are a separate step that none of the other functions
 * performs.
 */
#include "memorymcp/scope.h"

#include "archive/scope.h"
#include "base/paths.h"
#include "base/text.h"

namespace kest::memorymcp {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX escapes decoded; a stray or incomplete escape is an error. '+' stays.
std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Two characters must follow the '%': in "%4" i + 2 is already past the end, while in "%41" it
    // is the last index.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexValue(s[i + 1]);
    int lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "%41" this gives 4 * 16 + 1 = 65, the letter "A". Each escape is one byte, so a
    // multi-byte character is built up over several rounds.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// The parts of a URI that a file root needs.
struct uriParts {
  std::string scheme;
  bool hasAuthority = false;
  std::string host;    // authority without user information
  std::string path;    // still percent-encoded
  std::string opaque;  // the part after "scheme:" that does not start with '/'
};

std::optional<uriParts> parseURI(std::string_view uri) {
  for (char c : uri) {
    auto u = static_cast<unsigned char>(c);
    // The unsigned cast keeps bytes from 0x80 up from comparing as negative, so UTF-8 text passes
    // and only control bytes are refused.
    if (u < 0x20 || u == 0x7f) return std::nullopt;
  }
  // The fragment, and later the query, are cut while the text is still encoded, so "%23" or "%3F"
  // in a folder name survives.
  if (std::size_t hash = uri.find('#'); hash != std::string_view::npos) uri = uri.substr(0, hash);
  uriParts p;
  // The scheme: a letter, then letters, digits, '+', '-' or '.', up to ':'.
  std::size_t colon = std::string_view::npos;
  for (std::size_t i = 0; i < uri.size(); ++i) {
    char c = uri[i];
    if (c == ':') {
      colon = i;
      break;
    }
    bool ok = isAlpha(c) || (i > 0 && (isDigit(c) || c == '+' || c == '-' || c == '.'));
    // Stopping at the first character a scheme cannot hold leaves colon unset, so a plain
    // "/work/app" is rejected as having no scheme.
    if (!ok) break;
  }
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  p.scheme = std::string(uri.substr(0, colon));
  std::string_view rest = uri.substr(colon + 1);
  if (std::size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    std::size_t slash = rest.find('/');
    // Without a slash, slash is npos and the whole rest is the authority, leaving the path empty.
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    auto host = percentDecode(authority);
    if (!host) return std::nullopt;
    p.hasAuthority = true;
    p.host = std::move(*host);
    // The path stays encoded so that it is decoded just once, in rootWorkspace; a second pass
    // would turn "%2541" into "A" instead of "%41".
    p.path = std::string(rest);
  } else if (rest.starts_with("/")) {
    p.path = std::string(rest);
  } else {
    p.opaque = std::string(rest);
  }
  return p;
}

}  // namespace

// An empty name is the sign for "no workspace", used when the path has no folder name of its own,
// such as "/". The ID is computed from the whole path, not just the last part.
Workspace workspaceOfPath(std::string_view path) {
  std::string base = BaseName(path);
  if (base.empty() || base == "." || base == "/") return {};
  return Workspace{std::move(base), archive::WorkspaceID(path)};
}

Workspace detectWorkspace() {
  auto cwd = WorkingDir();
  if (!cwd) return {};
  return workspaceOfPath(*cwd);
}

std::optional<Workspace> rootWorkspace(std::string_view uri) {
  auto parts = parseURI(uri);
  if (!parts || !EqualFoldASCII(parts->scheme, "file")) return std::nullopt;
  std::string host = parts->host;
  std::string path = parts->path;
  // file://C:/x names the drive in the host position.
  if (host.size() == 2 && host[1] == ':') {
    path = host + path;
    host.clear();
  }
  if (!host.empty() && host != "localhost") return std::nullopt;
  // The opaque part serves forms without a leading slash, so "file:work/app" yields "work/app".
  std::string_view raw = path.empty() ? std::string_view(parts->opaque) : std::string_view(path);
  auto decoded = percentDecode(raw);
  if (!decoded || decoded->empty()) return std::nullopt;
  std::string p = std::move(*decoded);
  // "/C:/work/app" is the drive path "C:/work/app".
  if (p.size() > 2 && p[0] == '/' && p[2] == ':') p.erase(0, 1);
  // Cleaning comes first so that the name and the ID are both taken from the same cleaned path.
  Workspace ws = workspaceOfPath(CleanPath(p));
  if (ws.name.empty()) return std::nullopt;
  return ws;
}

Workspace requestWorkspace(const mcp::ToolCall& call, const Workspace& fallback) {
  if (!call.Client().HasRoots()) return fallback;
  auto roots = call.ListRoots(kRootsTimeout);
  // A failed listing, no roots or several roots give no single workspace to choose, so the
  // fallback applies.
  if (!roots || roots->size() != 1) return fallback;
  auto ws = rootWorkspace((*roots)[0].uri);
  return ws ? *ws : fallback;
}

std::string firstNonEmpty(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    std::string_view t = TrimSpace(v);
    if (!t.empty()) return std::string(t);
  }
  return {};
}

WriteTarget writeScope(std::string_view project, std::string_view currentName, std::string_view currentID) {
  std::string target = firstNonEmpty({project, currentName});
  std::string_view named = TrimSpace(project);
  // Naming a different project drops the current ID, which belongs to the current workspace:
  // "docs" while in "app" gives "docs" with no ID, but " app " trims to the current name and keeps
  // it.
  if (!named.empty() && named != currentName) return WriteTarget{std::move(target), ""};
  return WriteTarget{std::move(target), std::string(currentID)};
}

Status validateScope(std::string_view project, std::string_view collection, std::string_view provider) {
  if (RuneCount(project) > kMaxProjectRunes) return Fail("project must be at most 128 characters");
  if (RuneCount(collection) > kMaxProjectRunes) return Fail("collection must be at most 128 characters");
  if (RuneCount(provider) > kMaxProviderRunes) return Fail("provider must be at most 64 characters");
  return {};
}

// In workspace "app" with an ID, a request with no arguments reads project "app", filtered by that
// ID and strict. Project "docs" reads "docs", strict and unfiltered. allProjects alone leaves
// project empty and strict off, while name still says "app".
ReadScope readScope(std::string_view project, std::string_view collection, bool allProjects,
                    const Workspace& workspace) {
  ReadScope s;
  bool explicitScope = !TrimSpace(project).empty() || !TrimSpace(collection).empty();
  s.name = firstNonEmpty({project, collection, workspace.name});
  // An explicitly named project or collection is not narrowed by workspace, even when the name
  // equals the current one.
  if (!explicitScope && !allProjects) s.workspaceFilter = workspace.id;
  s.strict = explicitScope || !s.workspaceFilter.empty();
  // A collection takes the project's place when project is blank, because name picks the first
  // non-blank of the two. With allProjects the field stays empty even if a name was given.
  if (!allProjects) s.project = s.name;
  return s;
}

}  // namespace kest::memorymcp
