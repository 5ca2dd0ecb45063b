// Replacing a file whole: the new content goes to a temporary file beside it, which
// is then renamed over the old one, so that a reader meets the old file or the new
// one and never half of either. Every kest file that is rewritten in place goes
// through here; the choices that differ between callers (the new file's mode,
// whether the old mode is kept, whether the data is forced to storage, the
// temporary's name, whether an existing file may be replaced at all) are
// ReplaceOptions, stated by each caller.
//
// What is fixed for every caller:
// - the temporary is created exclusively (O_EXCL) in the destination's folder, never
//   through a link, and removed on every failure and by a PendingFile given up;
// - the rename happens beneath the folder's descriptor, so the folder cannot be
//   swapped between writing and renaming; a link at the destination is replaced,
//   never followed (a caller that wants a link kept resolves it first);
// - errors carry no context of their own: "write <path>: no space left on device".
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace kest::kestfs {

struct ReplaceOptions {
  // The temporary's name: tmpPrefix, a suffix unique to this process and call, then
  // tmpSuffix. Listings that skip dot files or a file extension rely on these.
  std::string_view tmpPrefix = ".kest-tmp-";
  std::string_view tmpSuffix;
  // A fixed temporary name instead (for files other programs may look for):
  // whatever is left at that name from an earlier run is removed first.
  std::string_view fixedTmpName;
  // Whether the temporary is made without a name (O_TMPFILE) and linked into the
  // folder only once it is complete, so that a process killed while writing leaves
  // nothing behind. A destination that does not exist yet is linked in directly;
  // one that does gets the temporary's name for the moment of the rename. Where the
  // file system cannot make one, the temporary is named as above, and
  // RemoveAbandonedTemps cleans up after a killed writer. Not with fixedTmpName.
  bool unnamed = false;

  // The new file's permission bits when no regular file is at the destination yet,
  // set as given, or narrowed by the process's umask when umask is true (a document
  // the user asked for, not kest's own state).
  mode_t newMode = 0600;
  bool umask = false;
  // Whether a regular file already at the destination passes its permission bits
  // on to the new one (files the user owns and kest edits).
  bool keepMode = false;

  // Whether the data is forced to storage before the rename and the folder after it.
  // Off only for derived state whose loss after a crash costs nothing but work.
  bool sync = true;

  // When not empty and the plain rename fails (a folder at the destination, a file
  // system that will not rename over a file), the destination is moved aside to its
  // name plus this suffix for the moment of the move, as ReplaceFile does.
  std::string_view asideSuffix;

  // Whether anything already at the destination (a file, a link, a folder) is
  // replaced. When false it is left as it is and Commit fails with "rename <path>:
  // file exists" (code EEXIST): a record that must never overwrite another, which
  // still appears whole or not at all.
  bool overwrite = true;

  // Whether errors name the temporary file (and the rename both names) rather than
  // the destination's path given by the caller.
  bool errorsNameTemp = false;
};

// A temporary file being written beside its destination; Commit moves it over the
// destination. Given up (destroyed before Commit, or a failed Commit), it removes
// the temporary. Not copyable.
class PendingFile {
 public:
  // Creates the temporary for name in the folder dirFd (which is duplicated: it need
  // not stay open). pathForErrors names the destination in errors.
  static Result<PendingFile> Create(int dirFd, std::string_view name, std::string_view pathForErrors,
                                    const ReplaceOptions& options);
  // The same for a path: its folder is opened as it stands (links followed, a
  // project's or user's choice) and the last component is the name.
  static Result<PendingFile> Create(const std::string& path, const ReplaceOptions& options);

  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();

  // The temporary's descriptor, for callers that write through a library of their
  // own; it stays owned by this PendingFile.
  int fd() const { return fd_.get(); }
  // The temporary's path, for messages (the folder part as the caller gave it).
  const std::string& tmpPath() const { return tmpPath_; }

  // Appends data to the temporary.
  Status Write(std::string_view data);
  // An error about the temporary for a failure the caller saw while writing through
  // fd() ("write <path>: file too large"), named as the options say.
  Error WriteError(int err) const;

  // Forces the data to storage (when the options say so), closes the temporary and
  // renames it over the destination, then syncs the folder (failures of that last
  // step are ignored). When written is not null it receives the temporary's status
  // just before the close, so a caller can later tell whether the file at the
  // destination is still the one written here. Called at most once.
  Status Commit(struct stat* written = nullptr);

 private:
  PendingFile(UniqueFd dir, UniqueFd fd, std::string name, std::string tmp, std::string tmpPath,
              std::string destPath, const ReplaceOptions& options);
  std::string errorPath() const;
  // Links the unnamed temporary into dir_ under a fresh temporary name (tmp_).
  Status nameTemp();
  // Syncs (when asked), takes the status into written (when not null), names an
  // unnamed temporary and closes it; on failure the temporary is removed. An
  // unnamed temporary is linked in at the destination itself where nothing is yet,
  // and placed says so.
  Status finishWriting(struct stat* written, bool& placed);
  void discard();

  UniqueFd dir_;
  UniqueFd fd_;
  std::string name_;      // the destination's name in dir_
  std::string tmp_;       // the temporary's name in dir_
  std::string tmpPath_;   // the temporary, as a path for messages
  std::string destPath_;  // the destination, as a path for messages
  std::string aside_;     // the aside suffix (empty: plain rename only)
  std::string tmpPrefix_, tmpSuffix_;  // for naming an unnamed temporary
  bool unnamed_ = false;  // fd_ has no name in dir_ (yet); tmp_ is empty until it has
  bool sync_;
  bool overwrite_;
  bool errorsNameTemp_;
  bool done_ = false;
};

// Removes, from dirFd, files named tmpPrefix, a process ID, "-" and more that a
// PendingFile with that prefix left behind when its process was killed: those of
// processes that no longer run. Files of running processes (another writer at
// work) stay, and so does anything not named that way. Failures are ignored.
void RemoveAbandonedTemps(int dirFd, std::string_view tmpPrefix);

// Replaces the file name in dirFd with data whole: PendingFile, Write, Commit.
Status ReplaceAt(int dirFd, std::string_view name, std::string_view data, std::string_view pathForErrors,
                 const ReplaceOptions& options);

// Replaces the file at path with data whole, its folder opened as PendingFile's
// path form does. Errors name path (or the temporary, as the options say).
Status ReplaceWhole(const std::string& path, std::string_view data, const ReplaceOptions& options);

}  // namespace kest::kestfs
