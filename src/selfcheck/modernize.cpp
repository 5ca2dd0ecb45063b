/*
 * Checks a React project for known breakages by matching patterns against its source text, without
 * parsing JavaScript, and either repairs them or reports them. modernizeProject drives the work in
 * five steps: it reads a file, passes the text to one of the detection functions, and then changes
 * the project or adds a recommendation. Changes go through openProjectFolder, which reaches the
 * parent folder without passing a link beneath the project, and then through replaceAt or removeAt
 * on that folder's descriptor. The steps depend on their order, since a later one reads what an
 * earlier one wrote. The two functions that read build output work on text alone.
 */
#include "selfcheck/modernize.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "base/hash.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "display/sanitize.h"
#include "display/styles.h"
#include "kestfs/beneath.h"
#include "kestfs/kestfs.h"
#include "kestfs/replace.h"
#include "kestfs/walk.h"

namespace kest::selfcheck {

namespace {

// Source files bigger than this are not what these fixes are about.
constexpr std::size_t kMaxSourceBytes = 8u << 20;
// Deeper folder trees are left alone rather than walked without end.
constexpr int kMaxRemoveDepth = 128;

// Allocates a new RE2 on each call, so callers keep the result in a function-local static: the
// pattern is then compiled once, at first use.
const RE2& compiled(const char* pattern) {
  RE2::Options o;
  o.set_log_errors(false);
  return *new RE2(pattern, o);  // one per pattern, for the life of the process
}

const RE2& legacyImportRe() {
  static const RE2& re = compiled(R"(import ReactDOM from ['"]react-dom['"])");
  return re;
}
// Group 1 is greedy, so commas inside the element stay in it: in render(<App a={f(1, 2)} />,
// document.getElementById('root')) it holds the whole <App a={f(1, 2)} />. Group 2 is the
// container lookup; any other container, such as a variable, does not match.
const RE2& legacyRenderRe() {
  static const RE2& re = compiled(R"((?s)ReactDOM\.render\(([\s\S]+),\s*(document\.getElementById\([^)]+\))\s*\))");
  return re;
}
const RE2& importFromRe() {
  static const RE2& re = compiled(R"((?m)from\s+['"]([^'"]+)['"])");
  return re;
}
const RE2& relativeImportRe() {
  static const RE2& re = compiled(R"((?m)from\s+['"](\.[^'"]+)['"])");
  return re;
}
// The captured value keeps its quotes or brackets, so quotedRe can pull the names out of a single
// string and a list alike. The dot matches newlines here, which lets a list run over several
// lines.
const RE2& extendsRe() {
  static const RE2& re = compiled(R"((?s)extends\s*:\s*(\[.*?\]|'[^']*'|"[^"]*"))");
  return re;
}
const RE2& quotedRe() {
  static const RE2& re = compiled(R"(['"]([^'"]+)['"])");
  return re;
}
// The first character must be '@' or a word character, so quoted paths like './Nav' or '/app/src'
// are passed over. The apostrophe in "Can't resolve" starts no match either, because a space comes
// before the next quote.
const RE2& packageNameRe() {
  static const RE2& re = compiled(R"(['"]([@\w][\w./\-]*)['"])");
  return re;
}

// Every first group of re in text, in order.
std::vector<std::string> allMatches(const RE2& re, std::string_view text) {
  std::vector<std::string> out;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece group;
  while (RE2::FindAndConsume(&input, re, &group)) out.emplace_back(group.data(), group.size());
  return out;
}

// A project file's text: a regular file, not a link, opened without blocking and
// read up to a cap; nothing when any of that fails.
std::optional<std::string> readProjectFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string text;
  // fstat asks about the opened descriptor, not the path, so the type check and the read concern
  // the same file even if the path is replaced meanwhile. A text over the cap is rejected whole,
  // never used in part.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && kestfs::ReadAll(fd, &text, path, kMaxSourceBytes) &&
            text.size() <= kMaxSourceBytes;
  ::close(fd);
  if (!ok) return std::nullopt;
  return text;
}

// Follows links, so a linked node_modules counts as a folder.
bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Does not follow a final link: a package linked into node_modules counts as present even when its
// target is gone.
bool hasEntry(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The folder rel beneath the project at dir, every step a real folder, not a link
// (dir itself may be one: the project is the user's choice).
std::optional<UniqueFd> openProjectFolder(const std::string& dir, std::string_view rel) {
  auto root = kestfs::OpenDir(dir);
  if (!root) return std::nullopt;
  auto folder = kestfs::OpenDirBeneath(root->get(), rel, dir);
  if (!folder) return std::nullopt;
  return std::move(*folder);
}

// Replaces the regular file name in the folder parentFd with data, through a new
// file and a rename, keeping the file's permission bits.
bool replaceAt(int parentFd, const std::string& name, std::string_view data) {
  struct stat st {};
  // A missing file or a link ends here with false, which modernizeProject turns into a
  // recommendation.
  if (::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
  const std::string tmpPrefix = "." + name + ".kest-tmp-";
  const kestfs::ReplaceOptions options{.tmpPrefix = tmpPrefix, .keepMode = true};
  auto file = kestfs::PendingFile::Create(parentFd, name, name, options);
  // The order matters: Commit is reached only after a complete Write, so a failed write leaves the
  // old file in place.
  return file && file->Write(data) && file->Commit();
}

bool replaceProjectFile(const std::string& dir, std::string_view folder, const std::string& name,
                        std::string_view data) {
  auto parent = openProjectFolder(dir, folder);
  return parent && replaceAt(parent->get(), name, data);
}

// Removes name from the folder parentFd, with everything in it when it is a
// folder. Links are removed, never followed.
bool removeAt(int parentFd, const std::string& name, int depth) {
  struct stat st {};
  // Something already gone counts as removed, so callers may name folders that do not exist.
  if (::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(parentFd, name.c_str(), 0) == 0;
  // The first call has depth 0, so a folder at level 128 is refused, and with it the removal of
  // the folders above it.
  if (depth >= kMaxRemoveDepth) return false;
  // O_NOFOLLOW is needed although the type was just checked: if the folder has been swapped for a
  // link since then, the open fails instead of leading elsewhere.
  UniqueFd dir(::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return false;
  // The names are collected before anything is deleted, so the folder does not change while it is
  // being read.
  std::vector<std::string> names;
  if (!kestfs::ForEachEntry(dir.get(), name, [&](std::string_view entry, unsigned char) {
        names.emplace_back(entry);
        return true;
      })) {
    return false;
  }
  bool ok = true;
  // The call stands left of &&, so the remaining entries are still tried after one has failed.
  for (const auto& entry : names) ok = removeAt(dir.get(), entry, depth + 1) && ok;
  return ok && ::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) == 0;
}

bool removeProjectPath(const std::string& dir, std::string_view folder, const std::string& name) {
  auto parent = openProjectFolder(dir, folder);
  return parent && removeAt(parent->get(), name, 0);
}

// The React version that package.json declares: dependencies first, then
// devDependencies when that is missing or empty.
std::string declaredReactVersion(const std::string& dir) {
  auto text = readProjectFile(JoinPath(dir, "package.json"));
  // Failures give an empty version, which reactMajorVer turns into 0, so modernizeProject then
  // skips the createRoot step.
  if (!text) return "";
  auto pkg = ParseJson(*text);
  if (!pkg || !pkg->IsObject()) return "";
  auto versionIn = [&](std::string_view map) -> std::string {
    const JsonValue* v = pkg->GetObject(map).FindExact("react");
    return v && v->IsString() ? v->AsString() : "";
  };
  std::string version = versionIn("dependencies");
  if (version.empty()) version = versionIn("devDependencies");
  return version;
}

}  // namespace

int reactMajorVer(std::string_view version) {
  std::size_t i = 0;
  while (i < version.size() && (version[i] < '0' || version[i] > '9')) ++i;
  long long n = 0;
  for (; i < version.size() && version[i] >= '0' && version[i] <= '9'; ++i) {
    n = n * 10 + (version[i] - '0');
    // n was at most 1000000 before this digit, so it leaves the loop no larger than 10000009,
    // which fits an int.
    if (n > 1000000) break;  // no React version is anywhere near; keeps the int sane
  }
  return static_cast<int>(n);
}

std::pair<std::string, bool> upgradeToCreateRoot(std::string_view src) {
  if (src.find("ReactDOM.render(") == std::string_view::npos) return {std::string(src), false};
  std::string text(src);
  re2::StringPiece input(text);
  re2::StringPiece groups[3];
  // This first match only decides whether anything is rewritten; the loop below starts again from
  // position 0.
  if (!legacyRenderRe().Match(input, 0, input.size(), RE2::UNANCHORED, groups, 3)) return {std::string(src), false};

  std::string out;
  std::size_t pos = 0;
  while (pos <= text.size() && legacyRenderRe().Match(input, pos, input.size(), RE2::UNANCHORED, groups, 3)) {
    // The groups point into text, so subtracting its start gives an offset. text must therefore
    // stay unmodified during the loop, and the result is built in out.
    std::size_t start = static_cast<std::size_t>(groups[0].data() - text.data());
    out.append(text, pos, start - pos);
    out += "const root = ReactDOM.createRoot(";
    out += TrimSpace(std::string_view(groups[2].data(), groups[2].size()));
    // The match ends at the closing parenthesis, so the source's own semicolon ends the new call:
    // ReactDOM.render(<App />, document.getElementById('root')); becomes const root =
    // ReactDOM.createRoot(document.getElementById('root')); and, on the next line, root.render(
    // <App />); with group 1 copied unchanged, its white space included.
    out += ");\nroot.render(";
    out.append(groups[1].data(), groups[1].size());
    out += ")";
    pos = start + groups[0].size();
    if (groups[0].empty()) break;
  }
  out.append(text, pos, std::string::npos);
  // Done last, and only once a render call has been rewritten. Either quote style matches, and the
  // result has single quotes.
  RE2::GlobalReplace(&out, legacyImportRe(), "import ReactDOM from 'react-dom/client'");
  return {out, true};
}

std::string npmPackageName(std::string_view specifier) {
  if (specifier.starts_with('@')) {
    std::size_t first = specifier.find('/');
    if (first == std::string_view::npos) return std::string(specifier);
    std::size_t second = specifier.find('/', first + 1);
    // Without a second slash, second is npos and substr returns the whole specifier: "@scope/pkg"
    // stays as it is, "@scope/pkg/deep/file" is cut to "@scope/pkg".
    return std::string(specifier.substr(0, second));
  }
  return std::string(specifier.substr(0, specifier.find('/')));
}

bool hasUninstalledNPMDeps(const std::string& dir, std::string_view src) {
  for (const auto& specifier : allMatches(importFromRe(), src)) {
    if (specifier.starts_with("./") || specifier.starts_with("../")) continue;
    std::string pkg = npmPackageName(specifier);
    // Compared after the reduction to a package name, so "react-dom/client" is passed over as
    // well.
    if (pkg == "react" || pkg == "react-dom") continue;
    if (!hasEntry(dir + "/node_modules/" + pkg)) return true;
  }
  return false;
}

// Uses stat, so a link with a missing target does not count. For "widgets/Panel" the plain path
// already answers when that folder exists; the suffixes serve imports written without an
// extension.
bool pathExistsFS(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  for (const char* suffix : {".js", ".jsx", ".ts", ".tsx", "/index.js", "/index.jsx", "/index.ts", "/index.tsx"}) {
    if (::stat((path + suffix).c_str(), &st) == 0) return true;
  }
  return false;
}

bool hasBrokenImports(const std::string& dir, std::string_view src) {
  for (const auto& specifier : allMatches(relativeImportRe(), src)) {
    // Specifiers are resolved against dir/src, which is right for text from a file directly in
    // src, as App.js is.
    if (!pathExistsFS(JoinPath(dir, "src", specifier))) return true;
  }
  return false;
}

bool hasUninstalledExtends(const std::string& dir, std::string_view config) {
  re2::StringPiece input(config.data(), config.size());
  re2::StringPiece list;
  if (!RE2::PartialMatch(input, extendsRe(), &list)) return false;
  for (const auto& name : allMatches(quotedRe(), std::string_view(list.data(), list.size()))) {
    if (name.starts_with("eslint:") || name.starts_with("plugin:")) continue;
    // ESLint's short names are expanded: 'airbnb' is looked up as eslint-config-airbnb, while a
    // name that already has the prefix is kept.
    std::string pkg = name.starts_with("eslint-config-") ? name : "eslint-config-" + name;
    if (!hasEntry(dir + "/node_modules/" + pkg)) return true;
  }
  return false;
}

bool isDirEmpty(const std::string& path) {
  struct stat st {};
  // lstat reports a link as a link, so a link to an empty folder gives false, as do a file and a
  // missing path.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return false;
  bool empty = true;
  (void)kestfs::ForEachEntry(dir.get(), path, [&](std::string_view, unsigned char) {
    empty = false;
    return false;
  });
  return empty;
}

std::string buildFixSuggestion(std::string_view output) {
  const std::string lower = ToLower(output);
  if (lower.find("module not found") != std::string::npos || lower.find("can't resolve") != std::string::npos) {
    // The name is taken from the original output, not from the lower-case copy, so
    // "@mui/material/Button" keeps its capital.
    re2::StringPiece input(output.data(), output.size());
    re2::StringPiece name;
    if (RE2::PartialMatch(input, packageNameRe(), &name)) return "npm install " + std::string(name);
    return "npm install <missing-package>";
  }
  if (lower.find("failed to load config") != std::string::npos && lower.find("eslint") != std::string::npos) {
    return "Delete .eslintrc.js (or .eslintrc.*) and run kest init again";
  }
  return "Fix the build error manually, then run kest init again";
}

std::string baselineErrorLine(std::string_view output) {
  std::string firstNonBlank, firstEcho;
  for (const auto& raw : Split(output, "\n")) {
    std::string_view line = TrimSpace(raw);
    if (line.empty()) continue;
    // Tests the untrimmed line, so an indented "$ " line counts as ordinary output.
    if (raw.starts_with("$ ")) {
      if (firstEcho.empty()) firstEcho = line;
      continue;
    }
    if (ToLower(line).find("error") != std::string::npos) return display::StripControls(line);
    // line is a view into this iteration's string, so what must outlast the loop is copied into a
    // std::string.
    if (firstNonBlank.empty()) firstNonBlank = line;
  }
  return display::StripControls(firstNonBlank.empty() ? firstEcho : firstNonBlank);
}

void modernizeProject(const std::string& dir, bool force, std::ostream& out) {
  std::vector<std::string> recommendations;
  bool changed = false;
  // Nothing installed yet: a missing package says nothing about the imports.
  const bool installed = isDirectory(JoinPath(dir, "node_modules"));
  const std::string indexPath = JoinPath(dir, "src", "index.js");
  const std::string appPath = JoinPath(dir, "src", "App.js");
  const std::string eslintPath = JoinPath(dir, ".eslintrc.js");

  // a. The legacy render call under React 18 and later.
  if (reactMajorVer(declaredReactVersion(dir)) > 17) {
    if (auto index = readProjectFile(indexPath); index && index->find("ReactDOM.render(") != std::string::npos) {
      auto [upgraded, matched] = upgradeToCreateRoot(*index);
      // The conditions run left to right: the file is touched only with force and a rewritten
      // render call. If any of them fails, the finding becomes a recommendation, the pattern the
      // other steps follow too.
      if (force && matched && replaceProjectFile(dir, "src", "index.js", upgraded)) {
        changed = true;
      } else {
        recommendations.push_back("src/index.js uses legacy ReactDOM.render() — update to createRoot() for React 18+");
      }
    }
  }

  // b. Imports of packages that are not installed.
  if (auto app = readProjectFile(appPath)) {
    bool finding = hasUninstalledNPMDeps(dir, *app);
    if (!finding) {
      if (auto index = readProjectFile(indexPath)) finding = hasUninstalledNPMDeps(dir, *index);
    }
    if (finding) {
      if (force && installed && replaceProjectFile(dir, "src", "App.js", kStubApp)) {
        changed = true;
        // These folders go with all their contents, unlike in step e, which takes empty ones. The
        // results are not looked at, so a failure here adds no recommendation.
        for (const char* folder : {"routes", "pages", "assets"}) removeProjectPath(dir, "src", folder);
      } else {
        recommendations.push_back("src/App.js imports uninstalled npm packages — install them or simplify imports");
      }
    }
  }

  // c. Relative imports that lead nowhere.
  if (auto app = readProjectFile(appPath); app && hasBrokenImports(dir, *app)) {
    // App.js was read again for this step, so a stub written in step b shows no relative imports
    // and is not reported twice. installed is not asked, because a relative path does not depend
    // on installed packages.
    if (force && replaceProjectFile(dir, "src", "App.js", kStubApp)) {
      changed = true;
    } else {
      recommendations.push_back("src/App.js has broken relative imports — fix or remove the missing dependencies");
    }
  }

  // d. An ESLint configuration extending a shared one that is not installed.
  if (auto eslint = readProjectFile(eslintPath); eslint && hasUninstalledExtends(dir, *eslint)) {
    if (force && installed && removeProjectPath(dir, "", ".eslintrc.js")) {
      changed = true;
    } else {
      recommendations.push_back(".eslintrc.js extends an uninstalled config — install it or remove the extends");
    }
  }

  // e. Empty scaffold folders.
  for (const char* folder : {"routes", "pages", "assets"}) {
    // Folders already removed in step b fail this test and are skipped without a message.
    if (!isDirEmpty(JoinPath(dir, "src", folder))) continue;
    if (force && removeProjectPath(dir, "src", folder)) {
      changed = true;
    } else {
      recommendations.push_back(std::string("src/") + folder + " is an empty directory — consider removing it");
    }
  }

  if (!recommendations.empty()) {
    out << display::StrongStyle.Render("Modernize recommendations (use --force to apply):") << "\n";
    for (const auto& r : recommendations) out << "  • " << r << "\n";
  }
  // Both messages can appear in one run, when some changes succeeded and others were only
  // recommended. With no finding, nothing is printed.
  if (changed) out << display::SuccessStyle.Render("✓ Modernized project files for compatibility.") << "\n";
}

}  // namespace kest::selfcheck
