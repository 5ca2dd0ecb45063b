#include "snapshot/snapshot.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>

#include "base/json.h"
#include "base/paths.h"
#include "base/quote.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "kestfs/beneath.h"
#include "kestfs/kestfs.h"
#include "kestfs/remove_tree.h"
#include "kestfs/replace.h"
#include "kestfs/walk.h"
#include "snapshot/git.h"
#include "snapshot/naming.h"
#include "snapshot/rules.h"

namespace kest::snapshot {

using kestfs::Walk;
using kestfs::WalkEntry;
using kestfs::WalkStep;

namespace {

constexpr std::string_view kSnapshotsDir = ".kest/snapshots";
constexpr std::string_view kManifest = "manifest.json";
// A manifest lists at most a budget's worth of paths; anything far larger is not one.
constexpr std::size_t kMaxManifestBytes = 16 << 20;

// "local snapshot not found", recognisable under any wrapping.
class NotFoundCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "snapshot"; }
  std::string message(int) const override { return "local snapshot not found"; }
};
const NotFoundCategory& notFoundCategory() {
  static const NotFoundCategory c;
  return c;
}
Error localNotFound(std::string text) { return Error(std::move(text), std::error_code(1, notFoundCategory())); }
bool isLocalNotFound(const Error& e) { return e.code().category() == notFoundCategory(); }

// ---- Copying -----------------------------------------------------------------

// Copies the rest of src into dst (both regular files) without a round trip
// through this process where the kernel can.
Status copyData(int src, int dst, const std::string& srcPath, const std::string& dstPath) {
  for (;;) {
    ssize_t n = ::copy_file_range(src, nullptr, dst, nullptr, 1 << 30, 0);
    if (n > 0) continue;
    if (n == 0) return {};
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) {
      return Fail(OSError("copy", srcPath + " " + dstPath, errno));
    }
    break;
  }
  std::string buf;
  if (auto s = kestfs::ReadAll(src, &buf, srcPath); !s) return s;
  return kestfs::WriteAll(dst, buf, dstPath);
}

// Reads at most limit + 1 bytes of fd.
Result<std::string> readCapped(int fd, const std::string& path, std::size_t limit) {
  std::string out;
  if (auto s = kestfs::ReadAll(fd, &out, path, limit); !s) return Fail(s.error());
  return out;
}

// Opens folder rel under base, keeping the last one open: walks and lists visit the
// files of one folder one after the other.
class DirCache {
 public:
  DirCache(int baseFd, std::string basePath, std::optional<mode_t> create)
      : baseFd_(baseFd), basePath_(std::move(basePath)), create_(create) {}

  Result<int> Get(const std::string& rel) {
    if (fd_.valid() && rel == rel_) return fd_.get();
    auto fd = !create_ ? kestfs::OpenDirBeneath(baseFd_, rel, basePath_)
              : *create_ == 0700 ? kestfs::MakePrivateDirBeneath(baseFd_, rel, basePath_)
                                 : kestfs::MakeDirBeneath(baseFd_, rel, basePath_, *create_);
    if (!fd) return Fail(fd.error());
    fd_ = std::move(*fd);
    rel_ = rel;
    return fd_.get();
  }

 private:
  int baseFd_;
  std::string basePath_;
  std::optional<mode_t> create_;
  UniqueFd fd_;
  std::string rel_;
};

std::string parentOf(const std::string& rel) {
  const std::size_t slash = rel.rfind('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

std::string nameOf(const std::string& rel) {
  const std::size_t slash = rel.rfind('/');
  return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

// ---- Creating ----------------------------------------------------------------

struct Budget {
  std::size_t files = 0;
  std::int64_t bytes = 0;
  bool over() const { return files > kMaxFiles || bytes > kMaxBytes; }
};

// Counts the regular files that the name rules keep, stopping once over budget.
Budget measure(int rootFd) {
  Budget b;
  Walk(rootFd, [&](const WalkEntry& e) {
    if (S_ISDIR(e.st.st_mode)) return SkipDir(e.name) ? WalkStep::SkipDir : WalkStep::Continue;
    if (!S_ISREG(e.st.st_mode) || ShouldSkipFileByName(e.rel, e.name, e.st.st_size)) return WalkStep::Continue;
    ++b.files;
    b.bytes += e.st.st_size;
    return b.over() ? WalkStep::Stop : WalkStep::Continue;
  });
  return b;
}

struct Listing {
  std::vector<std::string> files;
  std::vector<std::string> skipped;
};

// Copies one regular file of the project into the snapshot, unless the rules skip
// it; reports which list it belongs to.
// content is scratch space, kept by the caller so that its memory is reused.
Result<bool> copyIntoSnapshot(const WalkEntry& e, const std::string& root, DirCache& target,
                              const std::string& filesPath, std::string& content) {
  if (ShouldSkipFileByName(e.rel, e.name, e.st.st_size)) return false;
  const std::string path = JoinPath(root, e.rel);
  struct stat st;
  auto src = kestfs::OpenRegularAt(e.dirFd, e.name, path, &st);
  if (!src) {
    // Swapped for something that is not a regular file since the walk saw it.
    if (Is(src.error(), std::errc::too_many_symbolic_link_levels) || Is(src.error(), std::errc::invalid_argument)) {
      return false;
    }
    return Fail(src.error());
  }
  const bool small = st.st_size <= kMaxContentCheckBytes;
  if (small) {
    content.clear();
    if (auto s = kestfs::ReadAll(src->get(), &content, path, static_cast<std::size_t>(kMaxContentCheckBytes)); !s) {
      return Fail(s.error());
    }
    if (content.size() > static_cast<std::size_t>(kMaxContentCheckBytes)) return false;  // grew meanwhile
    if (ContentRuleApplies(content, static_cast<std::int64_t>(content.size())) && HasSensitiveContent(content)) {
      return false;
    }
  }
  auto dir = target.Get(parentOf(e.rel));
  if (!dir) return Fail(dir.error());
  const std::string dstPath = JoinPath(filesPath, e.rel);
  const std::string name(e.name);
  UniqueFd dst(::openat(*dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!dst.valid()) return Fail(OSError("open", dstPath, errno));
  if (small) {
    if (auto s = kestfs::WriteAll(dst.get(), content, dstPath); !s) return Fail(s.error());
  } else if (auto s = copyData(src->get(), dst.get(), path, dstPath); !s) {
    return Fail(s.error());
  }
  if (::fchmod(dst.get(), st.st_mode & 07777) != 0) return Fail(OSError("chmod", dstPath, errno));
  if (::close(dst.release()) != 0) return Fail(OSError("close", dstPath, errno));
  return true;
}

std::string manifestJSON(const std::string& id, const kest::Time& now, Listing& l) {
  std::sort(l.files.begin(), l.files.end());
  std::sort(l.skipped.begin(), l.skipped.end());
  std::string out;
  JsonWriter w(out, true);
  w.BeginObject();
  w.Key("id");
  w.String(id);
  w.Key("timestamp");
  w.String(now.FormatRFC3339Nano());
  w.Key("message");
  w.String("local-snapshot: " + now.Format("2006-01-02 15:04:05") + " - before applying changes");
  w.Key("files");
  if (l.files.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& f : l.files) w.String(f);
    w.EndArray();
  }
  if (!l.skipped.empty()) {
    w.Key("skipped");
    w.BeginArray();
    for (const auto& f : l.skipped) w.String(f);
    w.EndArray();
  }
  w.EndObject();
  return out;
}

// ---- Reading snapshots ---------------------------------------------------------

struct Manifest {
  std::string id;
  kest::Time timestamp;
  std::string message;
  std::vector<std::string> files;
  std::vector<std::string> skipped;
};

// The manifest of the snapshot in folder, which must name that folder as its id: a
// listing hands the id to the restore, and an id that is no folder's name would
// send the restore elsewhere (to a commit of the same prefix).
Result<Manifest> readManifest(int snapFd, const std::string& snapPath, std::string_view folder) {
  const std::string path = JoinPath(snapPath, kManifest);
  auto fd = kestfs::OpenRegularAt(snapFd, kManifest, path, nullptr);
  if (!fd) return Fail(fd.error());
  auto data = readCapped(fd->get(), path, kMaxManifestBytes);
  if (!data) return Fail(data.error());
  if (data->size() > kMaxManifestBytes) return Fail("read " + path + ": manifest too large");
  auto json = ParseJson(*data);
  if (!json) return Fail(json.error().Wrap("parsing " + path));
  Manifest m;
  m.id = json->GetString("id");
  m.message = json->GetString("message");
  if (const auto* ts = json->Get("timestamp"); ts != nullptr) {
    auto t = ParseRFC3339(ts->AsString());
    if (!t) return Fail(t.error().Wrap("parsing " + path));
    m.timestamp = *t;
  }
  for (const auto& f : json->GetArray("files")) m.files.push_back(f.AsString());
  for (const auto& f : json->GetArray("skipped")) m.skipped.push_back(f.AsString());
  if (m.id != folder) return Fail("read " + path + ": id " + Quote(m.id) + " is not its folder's name");
  // The id is made from the time the timestamp records, and no snapshot taken here
  // is dated after now; one that is came from elsewhere (and would be "the newest"
  // for ever).
  if (m.timestamp.Format("20060102150405") != std::string_view(m.id).substr(0, 14)) {
    return Fail("read " + path + ": timestamp " + m.timestamp.FormatRFC3339() + " is not the time of id " + Quote(m.id));
  }
  if (m.timestamp.After(kest::Time::Now())) {
    return Fail("read " + path + ": timestamp " + m.timestamp.FormatRFC3339() + " lies in the future");
  }
  return m;
}

// The snapshots folder, or an empty descriptor when there is none.
Result<UniqueFd> openSnapshots(int rootFd, const std::string& root) {
  auto fd = kestfs::OpenDirBeneath(rootFd, kSnapshotsDir, root);
  if (!fd && Is(fd.error(), std::errc::no_such_file_or_directory)) return UniqueFd();
  return fd;
}

// Whether a folder is private to the current user, as kest makes every folder of
// a snapshot. Git checks out a folder that a cloned project ships for everyone to
// read, so such a folder is never one of kest's snapshots.
bool privateFolder(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

Status checkPrivate(int fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(OSError("stat", path, errno));
  if (!privateFolder(st)) return Fail(path + " is not a folder kest made here: it is not private to you");
  return {};
}

// The folders in the snapshots folder dirFd that may be snapshots kest took here:
// named by an id as SnapshotID makes them, real folders (not links to folders),
// and the current user's own and private. Anything else there was not made by
// this kest for this user (a cloned project ships it) and is neither listed nor
// restored.
std::vector<std::string> subfolders(int dirFd) {
  std::vector<std::string> names;
  Walk(dirFd, [&](const WalkEntry& e) {
    if (privateFolder(e.st) && IsSnapshotID(e.name)) names.emplace_back(e.name);
    return WalkStep::SkipDir;
  });
  return names;
}

Result<std::vector<Snapshot>> listLocal(const std::string& root) {
  std::vector<Snapshot> out;
  auto rootFd = kestfs::OpenDir(root);
  if (!rootFd) return Fail(rootFd.error());
  auto snaps = openSnapshots(rootFd->get(), root);
  if (!snaps) return Fail(snaps.error());
  if (!snaps->valid()) return out;
  const std::string snapsPath = JoinPath(root, kSnapshotsDir);
  for (const auto& name : subfolders(snaps->get())) {
    auto dir = kestfs::OpenDirBeneath(snaps->get(), name, snapsPath);
    if (!dir) continue;
    auto m = readManifest(dir->get(), JoinPath(snapsPath, name), name);
    if (!m) continue;
    if (auto files = kestfs::OpenDirBeneath(dir->get(), "files", JoinPath(snapsPath, name))) {
      if (!checkPrivate(files->get(), JoinPath(snapsPath, name, "files"))) continue;
    } else if (!m->files.empty()) {
      continue;
    }
    out.push_back(Snapshot{m->id, ShortID(m->id), m->timestamp, m->message});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Snapshot& a, const Snapshot& b) { return a.Timestamp.After(b.Timestamp); });
  return out;
}

// ---- Restoring -----------------------------------------------------------------

// A path of the files list joined to the root stays inside it.
bool safeRelative(std::string_view rel) {
  if (rel.empty() || rel.front() == '/' || rel.find('\0') != std::string_view::npos) return false;
  for (const auto& part : Split(rel, "/")) {
    if (part == "..") return false;
  }
  return true;
}

// A path the walk of a snapshot never copies, whatever its content and size: one
// inside a skipped folder (`.git`, `.kest`, …) or with a name the rules leave out.
// A manifest shipped with a cloned project may list such paths to have a restore
// write Git's hooks or configuration.
bool neverCopied(const std::string& rel) {
  const std::vector<std::string> parts = Split(parentOf(rel), "/");
  if (std::any_of(parts.begin(), parts.end(), [](const std::string& p) { return SkipDir(p); })) return true;
  return ShouldSkipFileByName(rel, nameOf(rel), 0);
}

// Before anything changes: every path of the files list is one the snapshot could
// have copied, inside the root.
Status checkPaths(const std::vector<std::string>& files) {
  for (const auto& rel : files) {
    if (!safeRelative(rel)) return Fail("snapshot manifest holds a path outside the project: " + Quote(rel));
    if (neverCopied(rel)) return Fail("snapshot manifest holds a path that snapshots leave out: " + Quote(rel));
  }
  return {};
}

// Before anything changes: every stored copy is there, a regular file, and reached
// through no link, so that a restore does not delete new files and then stop.
Status checkCopies(DirCache& from, const std::string& filesPath, const std::vector<std::string>& files) {
  for (const auto& rel : files) {
    auto dir = from.Get(parentOf(rel));
    if (!dir) return Fail(dir.error());
    auto copy = kestfs::OpenRegularAt(*dir, nameOf(rel), JoinPath(filesPath, rel), nullptr);
    if (!copy) return Fail(copy.error());
  }
  return {};
}

// Whether the regular file name in dirFd (rel from the root) is one the snapshot
// would copy as it is now, by the name rules and then the content rule.
Result<bool> wouldCopy(int dirFd, std::string_view name, const std::string& rel, const struct stat& st,
                       const std::string& root) {
  if (ShouldSkipFileByName(rel, name, st.st_size)) return false;
  if (st.st_size < 1 || st.st_size > kMaxContentCheckBytes) return true;
  auto fd = kestfs::OpenRegularAt(dirFd, name, JoinPath(root, rel), nullptr);
  if (!fd) return Fail(fd.error());
  auto content = readCapped(fd->get(), JoinPath(root, rel), static_cast<std::size_t>(kMaxContentCheckBytes));
  if (!content) return Fail(content.error());
  return !(ContentRuleApplies(*content, static_cast<std::int64_t>(content->size())) && HasSensitiveContent(*content));
}

// What the entry name in dirFd (rel from the root) is when snapshots never take
// it: "a folder" they never enter (`.git`, `node_modules`, …, in any case), "a
// link", "a special file" (a FIFO, a socket, a device) or "a file" the rules leave
// out; empty when it is a folder they enter or a file they copy.
Result<std::string> leftOut(int dirFd, std::string_view name, const std::string& rel, const struct stat& st,
                            const std::string& root) {
  if (S_ISDIR(st.st_mode)) return SkipDir(ToLowerASCII(name)) ? "a folder" : "";
  if (S_ISLNK(st.st_mode)) return "a link";
  if (!S_ISREG(st.st_mode)) return "a special file";
  auto copied = wouldCopy(dirFd, name, rel, st, root);
  if (!copied) return Fail(copied.error());
  return *copied ? "" : "a file";
}

// The refusal of a restore of listed that would remove rel, which is kind.
Error keptOut(const std::string& listed, const std::string& root, const std::string& rel, const std::string& kind) {
  return Error("restoring " + Quote(listed) + ": " + JoinPath(root, rel) + " is " + kind +
               " that snapshots leave out");
}

// The folder that appeared since in the place of the listed file rel goes with all
// it holds when the file is put back: it may hold only what snapshots take, at any
// depth, and each folder in it must be looked through.
Status checkFolderInPlace(int rootFd, const std::string& root, const std::string& rel, int parentFd,
                          const struct stat& st) {
  auto kind = leftOut(parentFd, nameOf(rel), rel, st, root);
  if (!kind) return Fail(kind.error().Wrap("restoring " + Quote(rel)));
  if (!kind->empty()) return Fail(keptOut(rel, root, rel, *kind));
  auto dir = kestfs::OpenDirBeneath(rootFd, rel, root);
  if (!dir) return Fail(dir.error().Wrap("restoring " + Quote(rel)));
  std::optional<Error> failure;
  Walk(
      dir->get(), JoinPath(root, rel),
      [&](const WalkEntry& e) {
        const std::string inner = rel + "/" + e.rel;
        auto k = leftOut(e.dirFd, e.name, inner, e.st, root);
        if (!k) {
          failure = k.error().Wrap("restoring " + Quote(rel));
        } else if (!k->empty()) {
          failure = keptOut(rel, root, inner, *k);
        }
        return failure ? WalkStep::Stop : WalkStep::Continue;
      },
      [&](const std::string&, const Error& err) {
        failure = err.Wrap("restoring " + Quote(rel));
        return WalkStep::Stop;
      });
  if (failure) return Fail(*failure);
  return {};
}

// Something other than a folder in the place of a folder on the way to the listed
// file rel (the first of its folders that is none) goes when the file is put back:
// it may only be a file the snapshot would copy.
Status checkFileInFolderPlace(int rootFd, const std::string& root, const std::string& rel) {
  std::string part;
  for (const auto& name : Split(parentOf(rel), "/")) {
    const std::string above = part;
    part = above.empty() ? name : above + "/" + name;
    if (kestfs::OpenDirBeneath(rootFd, part, root)) continue;
    auto aboveFd = kestfs::OpenDirBeneath(rootFd, above, root);
    if (!aboveFd) return Fail(aboveFd.error().Wrap("restoring " + Quote(rel)));
    struct stat st;
    if (::fstatat(aboveFd->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return {};
      return Fail(OSError("lstat", JoinPath(root, part), errno).Wrap("restoring " + Quote(rel)));
    }
    auto kind = leftOut(aboveFd->get(), name, part, st, root);
    if (!kind) return Fail(kind.error().Wrap("restoring " + Quote(rel)));
    if (!kind->empty()) return Fail(keptOut(rel, root, part, *kind));
    return {};
  }
  return {};
}

// Before anything changes: putting the listed files back removes nothing that
// snapshots never take. What appeared since in the place of a listed file is
// replaced by it, and a folder there goes with all it holds; something in the
// place of a folder on its way goes too. Such a restore is refused, naming the
// path, when that would remove a `.git`, a `node_modules`, an `.env`, a large or
// binary file, a secret, a link or a FIFO: the rollback keeps whatever the rules
// leave out.
Status checkPlaces(int rootFd, const std::string& root, const std::vector<std::string>& files) {
  DirCache in(rootFd, root, std::nullopt);
  std::unordered_set<std::string> looked;  // folders in listed places already looked through
  for (const auto& rel : files) {
    auto dir = in.Get(parentOf(rel));
    if (!dir) {
      if (Is(dir.error(), std::errc::no_such_file_or_directory)) continue;
      if (Is(dir.error(), std::errc::not_a_directory) || Is(dir.error(), std::errc::too_many_symbolic_link_levels)) {
        if (auto s = checkFileInFolderPlace(rootFd, root, rel); !s) return s;
        continue;
      }
      return Fail(dir.error().Wrap("restoring " + Quote(rel)));
    }
    const std::string name = nameOf(rel);
    struct stat st;
    if (::fstatat(*dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return Fail(OSError("lstat", JoinPath(root, rel), errno).Wrap("restoring " + Quote(rel)));
    }
    if (!S_ISDIR(st.st_mode) || !looked.insert(rel).second) continue;
    if (auto s = checkFolderInPlace(rootFd, root, rel, *dir, st); !s) return s;
  }
  return {};
}

// Whether the restore may delete this file: it is regular, in neither list, and
// the snapshot would have copied it as it is now.
Result<bool> isNewCopyable(const WalkEntry& e, const std::string& root, const std::unordered_set<std::string>& kept) {
  if (!S_ISREG(e.st.st_mode) || kept.count(e.rel) > 0) return false;
  if (ShouldSkipFileByName(e.rel, e.name, e.st.st_size)) return false;
  if (e.st.st_size < 1 || e.st.st_size > kMaxContentCheckBytes) return true;
  struct stat st;
  auto fd = kestfs::OpenRegularAt(e.dirFd, e.name, JoinPath(root, e.rel), &st);
  if (!fd) return false;  // it is not a regular file any more, or cannot be read
  auto content = readCapped(fd->get(), JoinPath(root, e.rel), static_cast<std::size_t>(kMaxContentCheckBytes));
  if (!content) return true;
  return !(ContentRuleApplies(*content, static_cast<std::int64_t>(content->size())) && HasSensitiveContent(*content));
}

// The new files a restore removes, found before it changes anything. Every folder
// a snapshot enters is looked through: one that cannot be (unreadable, or at the
// limit of open files) would leave new files below it, so the restore fails
// instead, as it does when a removal fails.
Result<std::vector<std::string>> findNewFiles(int rootFd, const std::string& root,
                                              const std::unordered_set<std::string>& kept) {
  std::vector<std::string> found;
  std::optional<Error> failure;
  Walk(
      rootFd, root,
      [&](const WalkEntry& e) {
        if (S_ISDIR(e.st.st_mode)) {
          // A folder the snapshot lists as left out ("dir/") could not be read when
          // it was taken: what it holds is not new.
          return SkipDir(e.name) || kept.count(e.rel + "/") > 0 ? WalkStep::SkipDir : WalkStep::Continue;
        }
        auto remove = isNewCopyable(e, root, kept);
        if (remove && *remove) found.push_back(e.rel);
        return WalkStep::Continue;
      },
      [&](const std::string&, const Error& err) {
        failure = err;
        return WalkStep::Stop;
      });
  if (failure) {
    return Fail(failure->Wrap("restore incomplete: not every folder could be looked through for new files, "
                              "so nothing was changed"));
  }
  return found;
}

Status removeNewFiles(int rootFd, const std::string& root, const std::vector<std::string>& files) {
  DirCache in(rootFd, root, std::nullopt);
  for (const auto& rel : files) {
    auto dir = in.Get(parentOf(rel));
    if (!dir) return Fail(dir.error());
    const std::string name = nameOf(rel);
    if (::unlinkat(*dir, name.c_str(), 0) != 0 && errno != ENOENT) {
      return Fail(OSError("remove", JoinPath(root, rel), errno));
    }
  }
  return {};
}

// The folder rel (on the way to a file being put back) beneath the root, made as
// needed. What appeared since in the place of it or of a folder above it (a file
// the snapshot would copy, as checkPlaces found) is removed first; a link is
// removed, never followed.
Result<int> targetFolder(const std::string& rel, DirCache& to, int rootFd, const std::string& root) {
  auto dir = to.Get(rel);
  if (dir || !(Is(dir.error(), std::errc::not_a_directory) ||
               Is(dir.error(), std::errc::too_many_symbolic_link_levels))) {
    return dir;
  }
  // The first part of rel that is no folder; below it nothing can be there.
  std::string part;
  for (const auto& name : Split(rel, "/")) {
    const std::string above = part;
    part = above.empty() ? name : above + "/" + name;
    if (kestfs::OpenDirBeneath(rootFd, part, root)) continue;
    auto aboveFd = kestfs::OpenDirBeneath(rootFd, above, root);
    if (!aboveFd) return Fail(aboveFd.error());
    struct stat st;
    if (::fstatat(aboveFd->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) return dir;
    if (::unlinkat(aboveFd->get(), name.c_str(), 0) != 0) return Fail(OSError("remove", JoinPath(root, part), errno));
    break;
  }
  return to.Get(rel);
}

// Puts the stored copy of rel back in the project through a temporary file and a
// rename, so that a failed copy (a full disk) leaves the project's file as it was:
// each file is the old one or the restored one, never part of either. Whatever
// stands at the name (a link, a FIFO) is replaced, never followed or written; a
// folder there appeared since and is removed with all it holds (only what
// snapshots take, as checkPlaces found), once the copy is ready.
Status restoreFile(const std::string& rel, DirCache& from, const std::string& filesPath, DirCache& to,
                   int rootFd, const std::string& root) {
  const std::string name = nameOf(rel);
  const std::string srcPath = JoinPath(filesPath, rel);
  auto srcDir = from.Get(parentOf(rel));
  if (!srcDir) return Fail(srcDir.error());
  struct stat st;
  auto src = kestfs::OpenRegularAt(*srcDir, name, srcPath, &st);
  if (!src) return Fail(src.error());

  const std::string dstPath = JoinPath(root, rel);
  auto dstDir = targetFolder(parentOf(rel), to, rootFd, root);
  if (!dstDir) return Fail(dstDir.error());
  kestfs::ReplaceOptions options;
  options.tmpPrefix = ".kest-restore-";
  options.unnamed = true;
  options.newMode = st.st_mode & 07777;
  // As the copies were made: a restore of a whole project is not forced to storage
  // file by file.
  options.sync = false;
  auto dst = kestfs::PendingFile::Create(*dstDir, name, dstPath, options);
  if (!dst) return Fail(dst.error());
  if (auto s = copyData(src->get(), dst->fd(), srcPath, dstPath); !s) return s;
  struct stat there;
  if (::fstatat(*dstDir, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(there.st_mode)) {
    if (auto s = kestfs::RemoveTreeAt(*dstDir, name, dstPath); !s) return s;
  }
  return dst->Commit();
}

// What a restore that stopped at files[failed] leaves undone, for its error:
// "restore incomplete: 2 of 5 files not restored ("a.txt", "b.txt")".
std::string notRestored(const std::vector<std::string>& files, std::size_t failed) {
  constexpr std::size_t kNamed = 10;
  const std::size_t left = files.size() - failed;
  std::vector<std::string> names;
  for (std::size_t i = failed; i < files.size() && names.size() < kNamed; ++i) names.push_back(Quote(files[i]));
  std::string text = "restore incomplete: " + std::to_string(left) + " of " + std::to_string(files.size()) +
                     (files.size() == 1 ? " file" : " files") + " not restored (" + Join(names, ", ");
  if (left > kNamed) text += ", and " + std::to_string(left - kNamed) + " more";
  return text + ")";
}

Status restoreLocal(const std::string& root, const std::string& id) {
  auto rootFd = kestfs::OpenDir(root);
  if (!rootFd) return Fail(rootFd.error());
  auto snaps = openSnapshots(rootFd->get(), root);
  if (!snaps) return Fail(snaps.error());
  if (!snaps->valid()) return Fail(localNotFound("local snapshot not found"));
  std::vector<std::string> matches;
  for (auto& name : subfolders(snaps->get())) {
    if (name.starts_with(id)) matches.push_back(std::move(name));
  }
  if (matches.size() > 1) return Fail("multiple local snapshots match " + Quote(id));
  if (matches.empty()) return Fail(localNotFound("local snapshot not found: " + Quote(id)));

  const std::string snapsPath = JoinPath(root, kSnapshotsDir);
  const std::string snapPath = JoinPath(snapsPath, matches[0]);
  auto snapFd = kestfs::OpenDirBeneath(snaps->get(), matches[0], snapsPath);
  if (!snapFd) return Fail(snapFd.error());
  auto m = readManifest(snapFd->get(), snapPath, matches[0]);
  if (!m) return Fail(m.error());
  if (auto s = checkPaths(m->files); !s) return s;
  const std::string filesPath = JoinPath(snapPath, "files");
  auto filesFd = kestfs::OpenDirBeneath(snapFd->get(), "files", snapPath);
  if (!filesFd && !m->files.empty()) return Fail(filesFd.error());
  if (filesFd) {
    if (auto s = checkPrivate(filesFd->get(), filesPath); !s) return s;
  }
  DirCache from(filesFd ? filesFd->get() : -1, filesPath, std::nullopt);
  if (auto s = checkCopies(from, filesPath, m->files); !s) return s;
  if (auto s = checkPlaces(rootFd->get(), root, m->files); !s) return s;

  std::unordered_set<std::string> kept(m->files.begin(), m->files.end());
  kept.insert(m->skipped.begin(), m->skipped.end());
  auto added = findNewFiles(rootFd->get(), root, kept);
  if (!added) return Fail(added.error());
  if (auto s = removeNewFiles(rootFd->get(), root, *added); !s) return s;

  DirCache to(rootFd->get(), root, 0755);
  for (std::size_t i = 0; i < m->files.size(); ++i) {
    if (auto s = restoreFile(m->files[i], from, filesPath, to, rootFd->get(), root); !s) {
      return Fail(s.error().Wrap(notRestored(m->files, i)));
    }
  }
  return {};
}

}  // namespace

Result<Created> CreateSnapshot(const std::string& projectDir) {
  const kest::Time now = kest::Time::Now().Local();
  const std::string id = SnapshotID(now);
  auto rootFd = kestfs::OpenDir(projectDir);
  if (!rootFd) return Fail(rootFd.error().Wrap("creating kest directory"));
  auto kestFd = kestfs::MakePrivateDirBeneath(rootFd->get(), ".kest", projectDir);
  if (!kestFd) return Fail(kestFd.error().Wrap("creating kest directory"));
  const std::string kestPath = JoinPath(projectDir, ".kest");
  auto snapsFd = kestfs::MakePrivateDirBeneath(kestFd->get(), "snapshots", kestPath);
  if (!snapsFd) return Fail(snapsFd.error().Wrap("creating snapshots directory"));

  if (Budget b = measure(rootFd->get()); b.over()) {
    return Created{"", "snapshot skipped: project is too large for a quick rollback snapshot (" +
                           std::to_string(b.files) + " files, " + FormatBytes(b.bytes) + "+)"};
  }

  const std::string snapPath = JoinPath(kestPath, "snapshots", id);
  auto snapFd = kestfs::MakePrivateDirBeneath(snapsFd->get(), id, JoinPath(kestPath, "snapshots"));
  if (!snapFd) return Fail(snapFd.error().Wrap("creating snapshot directory"));
  const std::string filesPath = JoinPath(snapPath, "files");
  auto filesFd = kestfs::MakePrivateDirBeneath(snapFd->get(), "files", snapPath);
  if (!filesFd) return Fail(filesFd.error().Wrap("creating snapshot directory"));

  Listing listing;
  DirCache target(filesFd->get(), filesPath, 0700);
  std::optional<Error> failure;
  std::string content;
  Walk(
      rootFd->get(), projectDir,
      [&](const WalkEntry& e) {
        if (S_ISDIR(e.st.st_mode)) return SkipDir(e.name) ? WalkStep::SkipDir : WalkStep::Continue;
        if (!S_ISREG(e.st.st_mode)) {
          listing.skipped.push_back(e.rel);
          return WalkStep::Continue;
        }
        auto copied = copyIntoSnapshot(e, projectDir, target, filesPath, content);
        if (!copied) {
          failure = copied.error();
          return WalkStep::Stop;
        }
        (*copied ? listing.files : listing.skipped).push_back(e.rel);
        return WalkStep::Continue;
      },
      // A folder the walk cannot read is left out, and listed as such with a "/"
      // after its path, so that a restore does not take what is below it for new;
      // an entry it cannot examine is listed as it is.
      [&](const std::string& rel, const Error& err) {
        if (rel.empty()) {
          failure = err;
          return WalkStep::Stop;
        }
        struct stat st;
        const bool folder = ::fstatat(rootFd->get(), rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        listing.skipped.push_back(folder ? rel + "/" : rel);
        return WalkStep::Continue;
      });
  if (failure) return Fail(failure->Wrap("creating snapshot"));

  const std::string manifest = manifestJSON(id, now, listing);
  if (auto s = kestfs::WritePrivateAt(snapFd->get(), kManifest, manifest, JoinPath(snapPath, kManifest)); !s) {
    return Fail(s.error().Wrap("writing snapshot manifest"));
  }
  return Created{ShortID(id), ""};
}

Result<std::vector<Snapshot>> ListSnapshots(const std::string& projectDir, std::size_t n) {
  auto local = listLocal(projectDir);
  if (!local) return Fail(local.error());
  if (local->size() >= n) {
    local->resize(n);
    return local;
  }
  auto git = ListGitSnapshots(projectDir, n - local->size());
  if (!git) return Fail(git.error());
  for (auto& s : *git) local->push_back(std::move(s));
  return local;
}

Status RestoreSnapshot(const std::string& projectDir, const std::string& id) {
  auto local = restoreLocal(projectDir, id);
  if (local || !isLocalNotFound(local.error())) return local;
  return RestoreGitSnapshot(projectDir, id);
}

}  // namespace kest::snapshot
