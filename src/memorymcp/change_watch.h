// Tells whether a file may have changed since a moment the caller marked, so that
// the archive cache does not hash an unchanged archive on every call. It watches
// the file's directory with inotify (writes, attribute changes, renames onto or
// away from the name, creation and deletion) and compares the file's identity
// (device, inode, size, modification and change time). Without inotify, or after
// the kernel dropped events, every question is answered "may have changed".
#pragma once

#include <cstdint>
#include <string>

namespace kest::memorymcp {

// What the file system says about a file; all zero for a missing file.
struct FileIdentity {
  bool exists = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modNS = 0;     // modification time, ns since the Unix epoch
  std::int64_t changeNS = 0;  // status change time, ns since the Unix epoch

  bool operator==(const FileIdentity&) const = default;
};

class ChangeWatch {
 public:
  // Watches path's directory. enabled = false gives a watch that never vouches for
  // anything (every file is treated as changed).
  explicit ChangeWatch(std::string path, bool enabled = true);
  ~ChangeWatch();
  ChangeWatch(const ChangeWatch&) = delete;
  ChangeWatch& operator=(const ChangeWatch&) = delete;

  // True when the file provably has not changed since the last Mark: the watch
  // was live all along, no event for the file arrived and its identity now equals
  // the identity given to Mark. Consumes the pending events.
  bool Unchanged(const FileIdentity& now);
  // Records identity as the state that was just read (hashed). Events that arrive
  // after the last Unchanged call still count against it.
  void Mark(const FileIdentity& identity);
  // Forgets the mark: the next Unchanged is false.
  void Reset();

  // Whether inotify is watching the directory right now.
  bool Active() const { return wd_ >= 0; }

 private:
  void ensureWatch();
  // Reads every pending event; true when one of them may concern the file.
  bool drain();

  std::string dir_;
  std::string name_;
  bool enabled_;
  int fd_ = -1;
  int wd_ = -1;
  bool marked_ = false;
  bool dirty_ = true;
  FileIdentity marked_identity_;
};

}  // namespace kest::memorymcp
