/*
 * Turns what the model sends, JSON text and loosely written paths, into values the tools can act
 * on, and holds a few text and project helpers. relativizePath works on the text of a path and
 * does not prove that it stays inside the project; the tools settle ".." and links afterwards with
 * cleanRelPath or pathutil::SafeRel. Decoding and path errors come back without the tool's prefix,
 * which the caller adds.
 */
#include "agent/tool_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agent/tree.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "kestfs/walk.h"
#include "pathutil/safe.h"

namespace kest::agent {

Result<JsonValue> decodeToolInput(std::string_view raw) {
  Result<JsonValue> v = ParseJson(raw);
  if (!v) return Fail(v.error());
  if (!v->IsObject()) return Fail("expected object, got " + std::string(v->TypeName()));
  return v;
}

Result<std::string> stringMember(const JsonValue& obj, std::string_view name) {
  std::string out;
  if (auto s = ReadJsonMember(obj, name, &out); !s) return Fail(s.error());
  return out;
}

// A null item becomes an empty string, so positions are kept; an item of another kind fails the
// whole list and is named by its index, so a number in second place of deps is reported as
// "deps[1]".
Result<std::vector<std::string>> stringListMember(const JsonValue& obj, std::string_view name) {
  std::vector<std::string> out;
  const JsonArray* items = nullptr;
  if (auto s = ReadJsonMember(obj, name, &items); !s) return Fail(s.error());
  if (items == nullptr) return out;
  for (size_t i = 0; i < items->size(); ++i) {
    const JsonValue& item = (*items)[i];
    if (item.IsNull()) {
      out.emplace_back();
      continue;
    }
    if (!item.IsString()) return Fail(JsonKindError(std::string(name) + "[" + std::to_string(i) + "]", item, "string"));
    out.push_back(item.AsString());
  }
  return out;
}

namespace {

std::string slashes(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

std::string withoutTrailingSlashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Matches whole components only: with root "/p/app", "/p/app/x" gives "x" and "/p/app" gives "",
// but "/p/app2/x" gives nothing, since no slash follows the prefix.
std::optional<std::string> below(std::string_view root, std::string_view path) {
  if (root.empty() || root.front() != '/') return std::nullopt;
  if (root == "/") return std::string(path.substr(1));
  if (!path.starts_with(root)) return std::nullopt;
  std::string_view rest = path.substr(root.size());
  if (rest.empty()) return std::string();
  if (rest.front() != '/') return std::nullopt;
  return std::string(rest.substr(1));
}

}  // namespace

std::optional<std::string> insideRoot(std::string_view root, std::string_view path) {
  std::string given = withoutTrailingSlashes(slashes(root));
  if (auto r = below(given, path)) return r;
  // The root may be reached through a link, so its real path is tried next. realpath allocates its
  // result, which has to be freed once copied.
  char* resolved = ::realpath(given.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string real = resolved;
  ::free(resolved);
  if (real == given) return std::nullopt;
  return below(real, path);
}

Result<std::string> relativizePath(std::string_view root, std::string_view path) {
  if (Status s = pathutil::RefuseNul(path); !s) return Fail(s.error());
  std::string p = slashes(TrimSpace(path));
  // A path copied from the prompt's project root names a file inside the project,
  // not a copy of the root's folders below it.
  if (p.starts_with('/')) {
    if (auto rel = insideRoot(root, p)) p = *rel;
  }
  // Comes before the slashes are dropped, since taking "C:" off "C:/proj/a.go" exposes another
  // leading slash.
  if (p.size() >= 2 && p[1] == ':') p.erase(0, 2);
  size_t lead = p.find_first_not_of('/');
  // A path that is empty or nothing but slashes ends as "".
  p.erase(0, lead == std::string::npos ? p.size() : lead);
  if (p.starts_with("./")) p.erase(0, 2);
  return p;
}

std::string cleanRelPath(std::string_view path) {
  std::vector<std::string_view> parts;
  for (std::string_view rest = path; !rest.empty();) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    // Only a real name is taken back: "a/../b" becomes "b", while "../../a" keeps both "..", which
    // lets toolDeleteFile spot a path that leaves the project.
    if (part == ".." && !parts.empty() && parts.back() != "..") {
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  return Join(parts, "/");
}

std::string cutHead(std::string_view s, std::size_t limit, std::string_view suffix) {
  if (s.size() <= limit) return std::string(s);
  // The suffix comes on top of the limit: with a limit of 200 and "..." the result can reach 203
  // bytes.
  std::string out(CutToBytes(s, limit));
  out.append(suffix);
  return out;
}

}  // namespace kest::agent

namespace kest::agent {

bool hasGoSources(const std::string& root) {
  // The root is the user's choice of folder, whatever its name: a project kept in
  // a folder named "build" is still a project.
  UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return false;
  // Skipped and dot folders are not entered; the first Go file ends the walk.
  return !kestfs::Walk(fd.get(), [](const kestfs::WalkEntry& e) {
    if (S_ISDIR(e.st.st_mode)) {
      return skipDir(e.name) || e.name.starts_with('.') ? kestfs::WalkStep::SkipDir : kestfs::WalkStep::Continue;
    }
    // Stop makes Walk return false, which the negation above turns into true.
    return e.name.ends_with(".go") ? kestfs::WalkStep::Stop : kestfs::WalkStep::Continue;
  });
}

std::string sanitizeModuleName(std::string_view name) {
  std::string lower = ToLower(TrimSpace(name));
  std::string out;
  for (size_t i = 0; i < lower.size();) {
    DecodedRune r = DecodeRune(lower, i);
    char32_t c = r.rune;
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '/' || c == '_';
    if (keep && r.width == 1) {
      out.push_back(static_cast<char>(c));
    } else {
      // One character gives one dash however many bytes it takes: "Mein Café" becomes "mein-caf-".
      out.push_back('-');
    }
    // A zero width still moves on by one byte, so the loop always ends.
    i += r.width == 0 ? 1 : r.width;
  }
  return out.empty() ? "app" : out;
}

}  // namespace kest::agent
