// Signatures that a long-lived process (the MCP server syncs before most requests)
// need not compute again. A remembered signature is used only while the file is
// provably the one that was hashed: its directory has been watched with inotify since
// before the hash was taken, no event has named the file (or the directory, or an
// overflowed queue) since, and discovery's lstat gives the same device, inode, size,
// modification time and change time as the fstat taken before the hash. Without
// inotify nothing is remembered and every file is hashed as usual.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "autosync/discover.h"
#include "autosync/transcript_file.h"

namespace kest::autosync {

class fingerprintCache {
 public:
  // The one cache of this process.
  static fingerprintCache& process();

  fingerprintCache();
  ~fingerprintCache();
  fingerprintCache(const fingerprintCache&) = delete;
  fingerprintCache& operator=(const fingerprintCache&) = delete;

  // Once per sync, after discovery and before any lookup: watches the directories of
  // the files and forgets every file that changed since the last call.
  void prepare(const std::vector<sourceFile>& files);

  // The remembered signature of f when f provably did not change since it was hashed.
  std::optional<std::string> lookup(const sourceFile& f);

  // Remembers the signature computed for f from a file whose fstat, taken before the
  // read, gave identity. Ignored unless that identity has f's size and time (the
  // ones the signature was computed with).
  void remember(const sourceFile& f, const FileIdentity& identity, const std::string& signature);

  // Switches the cache off (and empties it) or on again.
  void setEnabled(bool enabled);
  // Number of remembered signatures.
  std::size_t size();

 private:
  struct entry {
    int wd;  // the watch of the file's directory when it was hashed
    FileIdentity identity;
    std::string signature;
  };

  void drainEvents();
  // Forgets every signature taken under the watch wd.
  void forgetWatch(int wd);
  void open();
  void close();

  std::mutex mu_;
  bool enabled_ = true;
  int fd_ = -1;
  // Invariant: every entry's wd is the current watch of its directory.
  std::unordered_map<std::string, int> dirWatch_;                // directory -> watch (-1: none)
  std::unordered_map<int, std::vector<std::string>> watchDirs_;  // watch -> directories
  std::unordered_map<std::string, entry> entries_;               // file path -> signature
};

}  // namespace kest::autosync
