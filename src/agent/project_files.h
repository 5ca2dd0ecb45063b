// The project's files as the tools reach them. A path from the model is first
// resolved by pathutil::SafeRel (links followed as if the project were the whole
// file system); what that gives is then opened again from the project folder's
// descriptor one component at a time, through no link (kestfs/beneath.h). A folder
// swapped for a link between the two fails the call instead of sending a read, a
// write, a deletion or a new folder outside the project.
//
// rel is such a resolved path, "/" between components ("" is the project root);
// shown names the file in errors as the model wrote it ("open src/a.go: no such
// file or directory").
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace kest::agent {

// The folder rel of the project at root, made with its missing parents (mode 0755
// less the umask) when make is set. Errors name the folder from root: "open
// /p/src: is a symbolic link" (code ELOOP), "mkdir /p/src: permission denied".
Result<UniqueFd> openProjectDir(const std::string& root, std::string_view rel, bool make);

// err, a failure to reach something in the project, naming shown instead: "open
// <shown>: is a symbolic link", else "open <shown>: " and the system's text.
Error shownOpenError(const Error& err, std::string_view shown);

// The content of the regular file rel, read with a hard cap: at most limit + 1
// bytes arrive, so a caller tells "longer than limit" by the size. The file is
// opened without following a final link and without blocking (a FIFO gives an
// error at once, never a hang). asDir says the path was written with a trailing
// "/": then anything but a folder fails with "open <shown>: not a directory", as
// the file system has it. Other errors: "read <shown>: is a directory", "open
// <shown>: not a regular file", "open <shown>: no such file or directory".
Result<std::string> readProjectFile(const std::string& root, std::string_view rel, std::size_t limit,
                                    std::string_view shown, bool asDir = false);

// Replaces the file name in the project folder dirFd with data whole: the new
// content is written to an unnamed temporary file (a named one where the file
// system has none), forced to storage and moved over the old file, so a failed or
// killed write leaves the old file as it was. Temporaries that killed writes left
// in the folder are removed first. An existing regular file keeps its mode; a new
// one gets 0644. Errors name shown: "write <shown>: no space left on device".
Status replaceProjectFile(int dirFd, std::string_view name, std::string_view data, std::string_view shown);

// Removes the entry name of the project folder rel (which is resolved, name is
// not: a link is removed, never what it points to): a file, or an empty folder.
// A missing entry fails with code ENOENT. Errors name shown: "remove <shown>:
// directory not empty".
Status removeProjectEntry(const std::string& root, std::string_view rel, std::string_view name,
                          std::string_view shown);

// The folder part and the last component of a resolved path ("" and rel for a
// bare name).
std::string parentOf(std::string_view rel);
std::string baseOf(std::string_view rel);

}  // namespace kest::agent
