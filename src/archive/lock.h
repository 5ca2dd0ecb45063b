// The writers' lock file shared by the archive and the index cache: created
// exclusively with a random identity inside, polled every 25 ms for up to 3 s,
// broken as stale after 10 minutes, and released only while it still holds the
// holder's identity.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kest::archive {

// A held lock file. Release (or destruction) removes the file when it still holds
// this holder's identity; a lock that a later writer broke as stale and took over
// is left alone. Release reports nothing.
class HeldLock {
 public:
  HeldLock() = default;
  HeldLock(std::string path, std::string identity);
  HeldLock(HeldLock&& other) noexcept { *this = std::move(other); }
  HeldLock& operator=(HeldLock&& other) noexcept;
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  ~HeldLock() { Release(); }

  void Release();
  bool held() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  const std::string& identity() const { return identity_; }

 private:
  std::string path_;
  std::string identity_;
};

// Locks this process holds now: a server that must end soon waits for these, for
// a lock left behind keeps every writer out until it goes stale.
int HeldLockCount();

inline constexpr std::chrono::milliseconds kLockWait{3000};
inline constexpr std::chrono::milliseconds kLockPoll{25};
inline constexpr std::chrono::seconds kLockStaleAfter{600};

// The words a lock's failures are reported with: contexts put before a cause, and
// the busy sentence given when the deadline passes with the lock still held.
struct LockMessages {
  std::string_view mkdir;
  std::string_view write;
  std::string_view close;
  std::string_view lock;
  std::string_view busy;
  std::string_view contention;
};

// The archive lock's and the index cache lock's wording.
inline constexpr LockMessages kArchiveLockMessages{
    .mkdir = "creating memory directory",
    .write = "writing lock identity",
    .close = "closing lock identity",
    .lock = "locking memory store",
    .busy = "memory store is busy; another import may be running",
    .contention = "locking memory store after waiting for contention",
};

// Takes the lock file at path (creating its directory privately). A lock older
// than 10 minutes is broken as stale; breaking it and releasing a lock each check
// and remove the file under flock on the lock's directory, so two waiters can never
// both break the same stale lock and both end up holding it. Errors are worded by
// messages: "<mkdir>: ...", "<write>: ...", "<close>: ...", "<lock>: ...", the busy
// sentence, "<contention>: ...".
Result<HeldLock> acquireLock(const std::string& path, const LockMessages& messages = kArchiveLockMessages);

// Called, when set, between seeing a stale lock and breaking it: lets tests widen
// the window in which other waiters act.
inline void (*lockHookStaleSeen)() = nullptr;

}  // namespace kest::archive
