// How the project's records are read for reports (the audit log, the ledgers, the
// memory notes and the settings): from `.kest` opened without following a link (a
// symlinked `.kest` reads as having no records), regular files only, never
// blocking, with a cap on what is read, and never more of a file than the report
// shows. The wiki's walk is wiki.h.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"

namespace kest::project {

// What a report reads of an instructions file at most.
inline constexpr std::size_t kReportMaxDocBytes = 64u << 20;

// `.kest` in the project, or the folder sub beneath it.
std::optional<UniqueFd> openKestDir(const std::string& projectDir, std::string_view sub = {});
// A regular file in the folder dirFd, not through a link; st receives its status.
std::optional<UniqueFd> openRecord(int dirFd, std::string_view name, struct stat* st = nullptr);
// Such a file's bytes, or nothing when it cannot be read or holds more than cap.
std::optional<std::string> readRecord(int dirFd, std::string_view name, std::size_t cap);

// Calls fn with each line of the file (split at line feeds, without them), reading
// it a chunk at a time. False when a read fails.
bool forEachLine(int fd, const std::function<void(std::string_view)>& fn);
// Whether the line is empty after trimming Unicode white space.
bool isBlank(std::string_view line);
// Lines that are not blank; 0 when the file cannot be read.
std::int64_t countNonEmptyLinesAt(int fd);
// Lines that, trimmed, begin with "- "; 0 when the file cannot be read.
int memoryNoteCountAt(int fd);
// Calls fn with the name and status (not following links) of each entry of the
// folder. False when it cannot be listed.
bool forEachEntry(int dirFd, const std::function<void(std::string_view, const struct stat&)>& fn);
// Entries that are not folders whose extension equals ext without regard to case.
int countFilesAt(int dirFd, std::string_view ext);
// The last limit lines of the file that are not blank, oldest first, read backwards
// from its end only as far as needed. Nothing when it cannot be read.
std::optional<std::vector<std::string>> lastNonBlankLines(int fd, int limit);

}  // namespace kest::project
