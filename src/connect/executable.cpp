/*
 * Keeps a private copy of the program under the home's .kest/bin. PrepareExecutable derives the
 * target from the source's name, returns early when samePath finds that both are one file, and
 * otherwise reads the source whole and swaps it in through a temporary file.
 */
#include "base/paths.h"
#include "connect/executable.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/text.h"
#include "connect/clients.h"
#include "connect/connect.h"
#include "connect/files.h"
#include "kestfs/kestfs.h"
#include "kestfs/replace.h"

namespace kest::connect {

std::string installedName(std::string_view source) {
  std::string_view base = source;
  if (auto slash = base.rfind('/'); slash != std::string_view::npos) base.remove_prefix(slash + 1);
  // For "KEST.EXE" the last dot leaves ".EXE", which matches; a name without a dot, such as
  // "kest", falls through.
  if (auto dot = base.rfind('.'); dot != std::string_view::npos && EqualFoldASCII(base.substr(dot), ".exe")) {
    return "kest.exe";
  }
  return "kest";
}

bool samePath(std::string_view a, std::string_view b) {
  auto absA = AbsPath(a);
  auto absB = AbsPath(b);
  // A path that cannot be made absolute counts as different, so the caller goes on to copy.
  if (!absA || !absB) return false;
  struct stat stA;
  struct stat stB;
  if (::stat(absA->c_str(), &stA) == 0 && ::stat(absB->c_str(), &stB) == 0) {
    return stA.st_dev == stB.st_dev && stA.st_ino == stB.st_ino;
  }
  return *absA == *absB;
}

Result<std::string> PrepareExecutable(const ConnectOptions& options) {
  auto home = resolveHome(options);
  if (!home) return Fail(home.error());
  auto exe = resolveExecutable(options);
  if (!exe) return Fail(exe.error());

  const std::string bin = JoinPath(*home, ".kest", "bin");
  const std::string target = JoinPath(bin, installedName(*exe));
  // This comes before anything is created, so a program started from the copy leaves the folder
  // and its mode untouched.
  if (samePath(*exe, target)) return target;

  // Reading first means that a missing source fails before the bin folder is created.
  auto bytes = readWholeFile(*exe);
  if (!bytes) return Fail(bytes.error().Wrap("reading Kest executable"));

  if (auto s = kestfs::MkdirPrivate(bin); !s) return Fail(s.error());
  // The running copy may be serving a client right now; a rename leaves that
  // process its old file while new starts get the new one.
  kestfs::ReplaceOptions replace;
  const std::string tmpName = BaseName(target) + ".tmp";
  replace.fixedTmpName = tmpName;
  replace.newMode = 0700;
  replace.asideSuffix = kAsideSuffix;
  replace.errorsNameTemp = true;
  auto file = kestfs::PendingFile::Create(target, replace);
  if (!file) return Fail(file.error());
  if (auto s = file->Write(*bytes); !s) return Fail(s.error());
  // The new program takes the target's place only here, after all its bytes were written.
  if (auto s = file->Commit(); !s) return Fail(s.error().Wrap("installing Kest executable"));
  return target;
}

}  // namespace kest::connect
