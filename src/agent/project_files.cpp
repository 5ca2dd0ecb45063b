/*
 * Reads, replaces and removes project files by opening the containing folder first and then acting
 * on the last component by name inside that descriptor. readProjectFile and removeProjectEntry
 * both start at openProjectDir, while replaceProjectFile takes a folder descriptor that its caller
 * already holds. Failures come back as errors worded with the caller's shown name, and nothing is
 * remembered between calls.
 */
#include "agent/project_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "kestfs/beneath.h"
#include "kestfs/kestfs.h"
#include "kestfs/replace.h"

namespace kest::agent {

namespace {

// The name of a temporary file while a write is under way, when the file system
// cannot keep it unnamed.
constexpr std::string_view kWriteTempPrefix = ".kest-write-";

}  // namespace

// "src/a.go" gives "src"; "a.go" gives "", which openProjectDir takes as the root.
std::string parentOf(std::string_view rel) {
  const std::size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(rel.substr(0, slash));
}

std::string baseOf(std::string_view rel) {
  const std::size_t slash = rel.rfind('/');
  return std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
}

Result<UniqueFd> openProjectDir(const std::string& root, std::string_view rel, bool make) {
  // The root itself is the user's choice and is opened as it stands.
  auto rootFd = kestfs::OpenDir(root);
  if (!rootFd) return Fail(rootFd.error());
  if (make) return kestfs::MakeDirBeneath(rootFd->get(), rel, root, 0755);
  return kestfs::OpenDirBeneath(rootFd->get(), rel, root);
}

// ELOOP gets its own wording because the system's text speaks of too many levels of links, while
// one link is enough to be refused here.
Error shownOpenError(const Error& err, std::string_view shown) {
  if (Is(err, std::errc::too_many_symbolic_link_levels)) {
    return Error("open " + std::string(shown) + ": is a symbolic link", err.code());
  }
  return OSError("open", shown, err.code());
}

Result<std::string> readProjectFile(const std::string& root, std::string_view rel, std::size_t limit,
                                    std::string_view shown, bool asDir) {
  const std::string name(shown.empty() ? "." : shown);
  auto dir = openProjectDir(root, parentOf(rel), false);
  if (!dir) return Fail(shownOpenError(dir.error(), name));
  // Tested after the open, so an unreachable root is reported ahead of "is a directory".
  if (rel.empty()) return Fail(OSError("read", name, EISDIR));
  const std::string base = baseOf(rel);
  struct stat st;
  // The entry itself is judged, so a link to a folder fails here as well. When the stat fails,
  // OpenRegularAt below is left to report why.
  if (asDir && ::fstatat(dir->get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
    return Fail(OSError("open", name, ENOTDIR));
  }
  auto fd = kestfs::OpenRegularAt(dir->get(), base, name, &st);
  if (!fd) return Fail(fd.error());
  // With limit 4, a 10-byte file reserves 5 bytes: the limit and the one byte more that shows the
  // file is too long.
  std::string out;
  // The size is only a hint: the file may grow while it is read.
  if (st.st_size > 0) out.reserve(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), limit) + 1);
  if (Status s = kestfs::ReadAll(fd->get(), &out, name, limit); !s) return Fail(s.error());
  return out;
}

Status replaceProjectFile(int dirFd, std::string_view name, std::string_view data, std::string_view shown) {
  kestfs::ReplaceOptions options;
  options.tmpPrefix = kWriteTempPrefix;
  options.unnamed = true;
  options.newMode = 0644;
  options.keepMode = true;
  // The prefix must equal options.tmpPrefix, or named leftovers would not be recognised.
  kestfs::RemoveAbandonedTemps(dirFd, kWriteTempPrefix);
  auto file = kestfs::PendingFile::Create(dirFd, name, shown, options);
  if (!file) return Fail(file.error());
  // Returning before Commit keeps the old file under its name.
  if (Status s = file->Write(data); !s) return s;
  return file->Commit();
}

Status removeProjectEntry(const std::string& root, std::string_view rel, std::string_view name,
                          std::string_view shown) {
  auto dir = openProjectDir(root, rel, false);
  if (!dir) {
    // A missing folder (or a file where one was expected) holds nothing to remove.
    if (Is(dir.error(), std::errc::no_such_file_or_directory) || Is(dir.error(), std::errc::not_a_directory)) {
      return Fail(OSError("remove", shown, ENOENT));
    }
    return Fail(shownOpenError(dir.error(), shown));
  }
  const std::string base(name);
  struct stat st;
  if (::fstatat(dir->get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(OSError("remove", shown, errno == ENOTDIR ? ENOENT : errno));
  }
  // A link to a folder is not S_ISDIR here, so it is unlinked as a file. If the entry changes kind
  // after the stat, unlinkat fails on the wrong flag.
  if (::unlinkat(dir->get(), base.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0) {
    return Fail(OSError("remove", shown, errno));
  }
  return {};
}

}  // namespace kest::agent
