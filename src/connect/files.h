// File plumbing for changing other programs' files safely: whole-file reads, the
// replace protocol (rename, else move the old file aside and back on failure), and
// writeConfig, which adds the one-time backup.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kest::connect {

// The suffixes of the files kept next to a client file.
inline constexpr std::string_view kBackupSuffix = ".kest-backup";
inline constexpr std::string_view kTempSuffix = ".kest-tmp";
inline constexpr std::string_view kAsideSuffix = ".kest-replace";

// The outcome of removing a managed part from a file.
struct ConfigChange {
  bool changed = false;
  std::string backup;  // the one-time backup path when the write made one
};

// The whole content of a regular file (symbolic links followed). Errors read like
// "open /x: permission denied".
Result<std::string> readWholeFile(const std::string& path);
// As readWholeFile, but a missing file gives an empty optional instead of an error.
Result<std::optional<std::string>> readIfExists(const std::string& path);

// Creates dir and its missing parents with mode 0700. Existing folders are left as
// they are: these are other programs' folders, not ours to tighten.
Status makeDirs(const std::string& dir);

// Moves src over dst so that readers see either the old or the new file. When the
// plain rename fails, dst is moved aside to dst + ".kest-replace" for the moment of
// the move and put back if the move fails; src is removed on failure.
Status replaceFile(const std::string& src, const std::string& dst);

// Replaces the file at path with content: creates the folder (0700), keeps the
// file's current bytes in path + ".kest-backup" the first time it is ever changed,
// writes path + ".kest-tmp" (0600) and moves it over the file. Returns the backup
// path when the file existed before, else an empty string.
Result<std::string> writeConfig(const std::string& path, std::string_view content);

}  // namespace kest::connect
