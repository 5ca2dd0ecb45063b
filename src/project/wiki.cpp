/*
 * Creates the `.kest` folder with its starting files, lists the Markdown below it, and turns that
 * into text for the agent. Reading takes two steps: walkWikiTree collects names, sizes and times
 * and sorts them, then wikiOpener opens single documents from the tree's `.kest` descriptor.
 * kestMarkdownDocs and loadProjectContext both run these steps and differ in how much body they
 * keep. The writers work through directory descriptors and create files exclusively, so a file
 * that appears in between is kept.
 */
#include "project/wiki.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/json.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "kestfs/beneath.h"
#include "kestfs/kestfs.h"
#include "kestfs/walk.h"
#include "project/layout.h"

namespace kest::project {

namespace {

// "snapshots" is made here like the rest, yet walkWikiFolder does not enter it, so its pages stay
// out of the context.
constexpr std::string_view kSubfolders[] = {"architecture", "entities", "decisions", "bugs",
                                            "learnings",    "snapshots", "contracts"};

// Shared by kSeeds and appendProjectMemory, so memory.md starts with the same text whichever of
// them creates it.
constexpr std::string_view kMemorySeed =
    "# Project Memory\n\nPersistent notes Kest should remember across sessions.\n";

struct SeedFile {
  std::string_view name;
  std::string_view content;
};

constexpr SeedFile kSeeds[] = {
    {"index.md", "# Project Wiki\n\nInitialized. Run `kest` to start building project knowledge.\n"},
    {"log.md", "# Session Log\n\n"},
    {kMemoryFile, kMemorySeed},
    {"schema.md",
     "# Wiki Schema\n"
     "\n"
     "SCHEMA PLACEHOLDER \u2014 define your wiki schema rules here.\n"
     "\n"
     "## Sections\n"
     "- **index.md** \u2014 high-level project overview and entry point\n"
     "- **architecture/** \u2014 system design documents\n"
     "- **entities/** \u2014 key domain entities and their relationships\n"
     "- **decisions/** \u2014 architecture decision records (ADRs)\n"
     "- **bugs/** \u2014 tracked bugs and their resolutions\n"
     "- **learnings/** \u2014 insights discovered during development\n"
     "- **snapshots/** \u2014 point-in-time project state captures\n"},
};

// Caps on what is read from the project: far above any real wiki page, so that a
// huge or endless file cannot exhaust memory.
constexpr std::size_t kMaxDocBytes = 64 << 20;
constexpr std::size_t kMaxMemoryBytes = 8 << 20;

// A regular file in dirFd read without following a link, at most cap + 1 bytes.
Result<std::string> readAt(int dirFd, std::string_view name, const std::string& pathForErrors, std::size_t cap,
                           struct stat* st = nullptr) {
  auto fd = kestfs::OpenRegularAt(dirFd, name, pathForErrors, st);
  if (!fd) return Fail(fd.error());
  std::string text;
  if (auto s = kestfs::ReadAll(fd->get(), &text, pathForErrors, cap); !s) return Fail(s.error());
  return text;
}

// The instructions file name in the project when it is a regular file whose real
// path lies inside the project; nothing otherwise.
std::optional<std::string> readInstructions(const std::string& projectDir, std::string_view name) {
  // Both paths are resolved first, so a link that ends inside the project is accepted and one that
  // leaves it is not.
  char rootBuf[PATH_MAX];
  if (::realpath(projectDir.empty() ? "." : projectDir.c_str(), rootBuf) == nullptr) return std::nullopt;
  const std::string root = rootBuf;
  char fileBuf[PATH_MAX];
  if (::realpath(JoinPath(root, name).c_str(), fileBuf) == nullptr) return std::nullopt;
  const std::string real = fileBuf;
  // The slash keeps a sibling out: with root /a/proj, the path /a/proj2/KEST.md shares the prefix
  // but not "/a/proj/". A root of "/" already ends in one, and "//" would match nothing.
  if (!real.starts_with(root == "/" ? root : root + "/")) return std::nullopt;
  // O_NOFOLLOW fails if the last component became a link after it was resolved. O_NONBLOCK keeps a
  // FIFO from hanging the open before fstat can turn it down.
  UniqueFd fd(::open(real.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return std::nullopt;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text;
  if (!kestfs::ReadAll(fd.get(), &text, real, kInstructionsBudget)) return std::nullopt;
  return text;
}

}  // namespace

namespace {

// Setting bit 0x20 folds ASCII capitals, so 'M' (0x4D) becomes 'm' (0x6D). A file named just ".md"
// passes too.
bool markdownName(std::string_view name) {
  return name.size() >= 3 && name[name.size() - 3] == '.' && (name[name.size() - 2] | 0x20) == 'm' &&
         (name[name.size() - 1] | 0x20) == 'd';
}

// Folders are named relative to `.kest` and reopened from its descriptor, one
// component at a time without following links, when a body is read; only the
// folders on the current path stay open during the walk.
void walkWikiFolder(wikiTree& tree, int dirFd, int folder, int depth) {
  // A copy, because the recursion below appends to tree.folders and may move its strings.
  const std::string folderRel = tree.folders[folder];
  const std::string prefix = std::string(kKestDir) + "/" + (folderRel.empty() ? "" : folderRel + "/");
  std::vector<std::string> subdirs;
  (void)kestfs::ForEachEntry(dirFd, prefix, [&](std::string_view name, unsigned char type) {
    if (type == DT_DIR) {
      // Matched by bare name at any depth, so decisions/snapshots is left out as well.
      if (name != "runs" && name != "snapshots") subdirs.emplace_back(name);
      return true;
    }
    if (type != DT_REG || !markdownName(name)) return true;  // the walk follows no link
    struct stat st {};
    // The entry may have changed since it was listed, so its type is checked again while fetching
    // size and time.
    if (::fstatat(dirFd, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      return true;
    }
    std::string rel = prefix + std::string(name);
    // Ranked before the push, since rel is moved away there.
    const int rank = kestDocPriority(rel);
    tree.docs.push_back({std::move(rel), std::string(name), folder, static_cast<std::int64_t>(st.st_size),
                         Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec), rank});
    return true;
  });
  // `.kest` itself is depth 0. The files of a folder at depth 64 are already listed; only its
  // subfolders are dropped.
  if (depth >= 64) return;  // deeper trees are not a wiki
  for (const std::string& sub : subdirs) {
    UniqueFd fd(::openat(dirFd, sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) continue;
    tree.folders.push_back(folderRel.empty() ? sub : folderRel + "/" + sub);
    walkWikiFolder(tree, fd.get(), static_cast<int>(tree.folders.size()) - 1, depth + 1);
  }
}

}  // namespace

wikiTree walkWikiTree(const std::string& projectDir) {
  wikiTree tree;
  auto kest = OpenKest(projectDir);
  if (!kest) return tree;
  tree.kest = std::move(*kest);
  // Index 0 is `.kest` itself with an empty name; wikiOpener::open relies on that to use the
  // tree's own descriptor.
  tree.folders.emplace_back();
  walkWikiFolder(tree, tree.kest.get(), 0, 0);
  std::sort(tree.docs.begin(), tree.docs.end(), [](const wikiEntry& a, const wikiEntry& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.mod == b.mod) return a.rel < b.rel;
    return b.mod < a.mod;
  });
  return tree;
}

// Documents are ordered by time, not by folder, so neighbours from the same folder share one
// descriptor and a change of folder opens anew.
std::optional<UniqueFd> wikiOpener::open(const wikiEntry& e) {
  int dirFd = tree_.kest.get();
  if (e.folder != 0) {
    if (e.folder != openFolder_) {
      // Forgotten before the new open, so a failure leaves no index that points at the wrong
      // descriptor.
      folder_.reset();
      openFolder_ = -1;
      auto fd = kestfs::OpenDirBeneath(tree_.kest.get(), tree_.folders[e.folder], projectDir_);
      if (!fd) return std::nullopt;
      folder_ = std::move(*fd);
      openFolder_ = e.folder;
    }
    dirFd = folder_.get();
  }
  auto fd = kestfs::OpenRegularAt(dirFd, e.name, e.name, nullptr);
  if (!fd) return std::nullopt;
  return std::move(*fd);
}

// The dots come on top of the limit: "abcdefghij" with limit 4 becomes "abcd...", seven bytes.
// With limit 0 an oversized file is refused instead of shortened.
std::optional<std::string> wikiOpener::read(const wikiEntry& e, std::size_t limit) {
  auto fd = open(e);
  if (!fd) return std::nullopt;
  const std::size_t cap = limit > 0 ? limit : kMaxDocBytes;
  std::string text;
  if (!kestfs::ReadAll(fd->get(), &text, e.rel, cap)) return std::nullopt;
  if (text.size() > cap) {
    if (limit == 0) return std::nullopt;  // beyond any wiki page: left out like an unreadable file
    std::string cut(CutToBytes(text, limit));
    cut += "...";
    return cut;
  }
  return text;
}

// Can be run again: existing files stay as they are and missing ones are added. The first error
// ends the run and leaves what was made so far.
Result<bool> ensureKestWiki(const std::string& projectDir) {
  const std::string kestDir = KestPath(projectDir);
  auto project = OpenProject(projectDir);
  if (!project) return Fail(project.error().Wrap("creating " + kestDir));
  bool created = false;
  struct stat st;
  if (::fstatat(project->get(), std::string(kKestDir).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return Fail(OSError("lstat", kestDir, errno).Wrap("checking .kest directory"));
    created = true;
  } else if (S_ISLNK(st.st_mode)) {
    // Refused with the opener's own words, and nothing is made at the link's target.
    auto refused = kestfs::OpenDirBeneath(project->get(), kKestDir, projectDir);
    Error cause = refused ? Error("open " + kestDir + ": is a symbolic link") : refused.error();
    return Fail(cause.Wrap("checking .kest directory"));
  }
  auto kest = kestfs::MakePrivateDirBeneath(project->get(), kKestDir, projectDir);
  if (!kest) return Fail(kest.error().Wrap("creating " + kestDir));
  for (std::string_view sub : kSubfolders) {
    const std::string subPath = JoinPath(kestDir, sub);
    const std::string subName(sub);
    if (::fstatat(kest->get(), subName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      continue;  // the user's link: left as it is, its target never tightened
    }
    auto made = kestfs::MakePrivateDirBeneath(kest->get(), sub, kestDir);
    if (!made) return Fail(made.error().Wrap("creating " + subPath));
  }
  for (const SeedFile& seed : kSeeds) {
    const std::string name(seed.name);
    const std::string path = JoinPath(kestDir, seed.name);
    // Links are not followed here, so even a dangling one counts as present and is skipped.
    if (::fstatat(kest->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
    if (errno != ENOENT) return Fail(OSError("lstat", path, errno).Wrap("checking " + name));
    // O_EXCL creates the file or fails, so one made after the check above is not overwritten. The
    // umask may take bits from 0600; fchmod puts them back.
    UniqueFd fd(::openat(kest->get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) {
      if (errno == EEXIST) continue;  // made by someone else meanwhile: theirs stays
      return Fail(OSError("open", path, errno).Wrap("writing " + name));
    }
    if (auto s = kestfs::WriteAll(fd.get(), seed.content, path); !s) return Fail(s.error().Wrap("writing " + name));
    (void)::fchmod(fd.get(), 0600);
  }
  return created;
}

int kestDocPriority(std::string_view rel) {
  std::string path(rel);
  std::replace(path.begin(), path.end(), '\\', '/');
  if (path == ".kest/memory.md") return 0;
  if (path == ".kest/index.md") return 1;
  if (path == ".kest/schema.md") return 2;
  if (path == ".kest/log.md") return 3;
  return 10;
}

std::string markdownTitle(std::string_view text, std::string_view fallback) {
  std::size_t pos = 0;
  // When no line feed is left, nl is the end of the text and pos goes one past it, which ends the
  // loop.
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = TrimSpace(text.substr(pos, nl - pos));
    if (line.starts_with('#')) {
      // For a line of '#' alone the search gives npos, and min clamps that to the line's length:
      // "###" yields an empty title, not the fallback. No space is needed after the marks.
      line.remove_prefix(std::min(line.find_first_not_of('#'), line.size()));
      return std::string(TrimSpace(line));
    }
    pos = nl + 1;
  }
  return std::string(fallback);
}

std::vector<kestDoc> kestMarkdownDocs(const std::string& projectDir, std::int64_t limit) {
  const wikiTree tree = walkWikiTree(projectDir);
  wikiOpener reader(tree, projectDir);
  std::vector<kestDoc> docs;
  docs.reserve(tree.docs.size());
  // A negative limit has to become 0 first; converted directly it would be an enormous size.
  const std::size_t cut = limit > 0 ? static_cast<std::size_t>(limit) : 0;
  for (const wikiEntry& e : tree.docs) {
    auto body = reader.read(e, cut);
    if (!body) continue;
    kestDoc doc;
    doc.Rel = e.rel;
    // Taken from the body as cut, so a heading past the limit is not found and the file name is
    // used. Must come before body is moved.
    doc.Title = markdownTitle(*body, e.name);
    doc.Body = std::move(*body);
    doc.Size = e.size;
    doc.Mod = e.mod;
    docs.push_back(std::move(doc));
  }
  return docs;
}

std::string loadProjectContext(const std::string& projectDir) {
  std::string out;
  // The first name that can be read wins, even if the file is empty; the second is tried only when
  // the first is missing or refused.
  for (std::string_view name : {"KEST.md", "kest.md"}) {
    auto text = readInstructions(projectDir, name);
    if (!text) continue;
    out += "### Project instructions (KEST.md)\n";
    if (text->size() > kInstructionsBudget) {
      out += CutToBytes(*text, kInstructionsBudget);
      out += "...";
    } else {
      out += *text;
    }
    out += "\n";
    break;
  }
  // Bodies are read only while the budget lasts; the order comes from the walk's
  // metadata alone, so the text is the same as if every body had been read.
  const wikiTree tree = walkWikiTree(projectDir);
  wikiOpener reader(tree, projectDir);
  for (const wikiEntry& e : tree.docs) {
    // Checked before each document, so the one that crosses the budget is still added in part and
    // later ones are not opened.
    if (out.size() >= kContextBudget) break;
    auto body = reader.read(e, kContextDocLimit);
    if (!body) continue;
    out += "### Project wiki: ";
    out += e.rel;
    out += "\n";
    // The header alone may pass the budget, and then the unsigned subtraction would wrap round. At
    // 98290 bytes, a 40-byte header leaves room 0 and a body with text shrinks to "...".
    const std::size_t room = kContextBudget > out.size() ? kContextBudget - out.size() : 0;
    if (body->size() > room) {
      out += CutToBytes(*body, room);
      out += "...";
    } else {
      out += *body;
    }
    out += "\n";
  }
  return out;
}

std::string projectMemory(const std::string& projectDir) {
  auto kest = OpenKest(projectDir);
  std::optional<std::string> text;
  if (kest) {
    auto read = readAt(kest->get(), kMemoryFile, KestPath(projectDir, kMemoryFile), kMaxMemoryBytes);
    if (read) text = std::string(CutToBytes(*read, kMaxMemoryBytes));
  }
  if (!text) return "No project memory yet. Use `kest init`, then `/remember <note>`.";
  std::string_view trimmed = TrimSpace(*text);
  if (trimmed.empty()) return "Project memory is empty.";
  return std::string(trimmed);
}

// Opens the file in two steps: the first only creates and seeds a missing file, the second appends
// whether the file is old, new or made by another process meanwhile.
Status appendProjectMemory(const std::string& projectDir, std::string_view note) {
  auto kest = MakeKest(projectDir);
  if (!kest) return Fail(kest.error());
  const std::string name(kMemoryFile);
  const std::string path = KestPath(projectDir, kMemoryFile);
  struct stat st;
  if (::fstatat(kest->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return Fail(OSError("lstat", path, errno));
    UniqueFd fd(::openat(kest->get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.valid()) {
      if (auto s = kestfs::WriteAll(fd.get(), kMemorySeed, path); !s) return s;
    } else if (errno != EEXIST) {
      return Fail(OSError("open", path, errno));
    }
  }
  // O_APPEND puts the note at the current end even if another process has written since.
  // O_NONBLOCK keeps the open from waiting on a FIFO.
  UniqueFd fd(::openat(kest->get(), name.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    // Kept at once, because building the message strings may change errno.
    int err = errno;
    if (err == ELOOP) return Fail(Error("open " + path + ": is a symbolic link", std::make_error_code(std::errc::too_many_symbolic_link_levels)));
    return Fail(OSError("open", path, err));
  }
  if (::fstat(fd.get(), &st) != 0) return Fail(OSError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Error("open " + path + ": not a regular file"));
  (void)::fchmod(fd.get(), 0600);
  // The line feed in front ends an unfinished last line, so "- " starts a line of its own, as
  // memoryNoteCountAt expects. Line feeds inside the note are kept.
  std::string line = "\n- ";
  line += TrimSpace(note);
  line += "\n";
  return kestfs::WriteAll(fd.get(), line, path);
}

}  // namespace kest::project
