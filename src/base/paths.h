// File-system path text: the user's directories, and lexical path operations with
// the semantics of Go's path/filepath (Unix rules), plus a cleaner that applies the
// Windows rules on every platform, for identifiers that must come out the same
// whichever system computes them.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kest {

// $HOME when set and non-empty, else the home directory in the user database.
Result<std::string> HomeDir();
// $XDG_CONFIG_HOME when set and absolute, else <home>/.config.
Result<std::string> ConfigDir();

// The shortest path naming the same file by purely lexical processing: repeated
// slashes collapse, "." elements go, ".." removes the element before it (and is
// dropped at the root), no trailing slash except for "/"; "" becomes ".".
std::string CleanPath(std::string_view path);
// The working directory, however long. Error: "getwd: <cause>".
Result<std::string> WorkingDir();
// path made absolute against the working directory, cleaned.
Result<std::string> AbsPath(std::string_view path);
// The program file: given made absolute, or when given is empty the running
// program's own file as /proc/self/exe names it.
Result<std::string> ProgramPath(std::string_view given);
// The non-empty elements joined by "/" and cleaned; "" when all are empty.
std::string JoinPath(std::initializer_list<std::string_view> elems);
template <typename... Parts>
std::string JoinPath(std::string_view first, Parts&&... rest) {
  return JoinPath({first, std::string_view(rest)...});
}
// The last element, trailing slashes ignored; "." for "", "/" for a path of slashes.
std::string BaseName(std::string_view path);
// All but the last element, cleaned; "." when there is no directory part.
std::string DirName(std::string_view path);

// The first executable file named name in an absolute folder of $PATH, or "" (the
// one PATH look-up of the program). Relative and empty entries are passed over:
// they would resolve against whatever folder kest runs in. A name with a slash is
// not looked up: it is returned when it names an executable file.
std::string LookPath(std::string_view name);

// CleanPath by the Windows rules: the volume name (a drive like "C:", a share like
// \\server\share, a device path like \\?\C:) is kept; '/' and '\' both separate
// elements; the result uses '\' (C:/Work/Proj/ -> C:\Work\Proj, /home/u -> \home\u,
// C: -> C:.). Case is kept.
std::string CleanWindowsPath(std::string_view path);

}  // namespace kest
