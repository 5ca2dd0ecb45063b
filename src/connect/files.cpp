#include "connect/files.h"

#include <cerrno>
#include <sys/stat.h>

#include "base/paths.h"
#include "kestfs/kestfs.h"
#include "kestfs/replace.h"

namespace kest::connect {

Result<std::string> readWholeFile(const std::string& path) {
  // Only a regular file: a FIFO planted at the path must not hang the read.
  return kestfs::ReadRegular(path);
}

Result<std::optional<std::string>> readIfExists(const std::string& path) {
  auto data = readWholeFile(path);
  if (!data) {
    if (Is(data.error(), std::errc::no_such_file_or_directory)) return std::optional<std::string>();
    return Fail(data.error());
  }
  return std::optional<std::string>(std::move(*data));
}

Status makeDirs(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(OSError("mkdir", dir, ENOTDIR));
  }
  std::string parent = DirName(dir);
  if (parent != CleanPath(dir) && parent != "." && parent != "/") {
    if (auto s = makeDirs(parent); !s) return s;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    int err = errno;
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(OSError("mkdir", dir, err));
  }
  return {};
}

Status replaceFile(const std::string& src, const std::string& dst) {
  if (auto s = kestfs::ReplaceFile(src, dst, kAsideSuffix); !s) return s;
  // Forces the new directory entry to disk; a failure only weakens durability.
  (void)kestfs::SyncDir(DirName(dst));
  return {};
}

namespace {

// Replaces the file at path with content whole: written to path + ".kest-tmp" (a
// leftover there is removed first), synced, and moved over the file as
// replaceFile does. Errors name the temporary file.
Status replaceWithTemp(const std::string& path, std::string_view content, mode_t mode) {
  kestfs::ReplaceOptions options;
  const std::string tmpName = BaseName(path) + std::string(kTempSuffix);
  options.fixedTmpName = tmpName;
  options.newMode = mode;
  options.asideSuffix = kAsideSuffix;
  options.errorsNameTemp = true;
  return kestfs::ReplaceWhole(path, content, options);
}

}  // namespace

Result<std::string> writeConfig(const std::string& path, std::string_view content) {
  if (auto s = makeDirs(DirName(path)); !s) return Fail(s.error());
  auto current = readIfExists(path);
  if (!current) return Fail(current.error());

  std::string backup;
  if (current->has_value()) {
    backup = path + std::string(kBackupSuffix);
    // The first backup is the original and is never overwritten, not even by a
    // second writer racing this one; it appears whole or not at all, since a partial
    // backup would pass for the original forever after.
    kestfs::ReplaceOptions options;
    const std::string tmpPrefix = BaseName(path) + std::string(kTempSuffix) + "-";
    options.tmpPrefix = tmpPrefix;
    options.unnamed = true;
    options.overwrite = false;
    auto s = kestfs::ReplaceWhole(backup, **current, options);
    if (!s && !Is(s.error(), std::errc::file_exists)) {
      return Fail(s.error().Wrap("backing up client configuration"));
    }
  }

  if (auto s = replaceWithTemp(path, content, 0600); !s) return Fail(s.error());
  return backup;
}

}  // namespace kest::connect
