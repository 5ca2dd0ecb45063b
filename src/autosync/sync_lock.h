// The history-sync lock (<archive>.sync.lock): the archive lock's file protocol
// (exclusive create with a random identity, 25 ms polls for up to 3 s, broken as
// stale after 10 minutes under a kernel lock, released only while it still holds
// this holder's identity), with the sync's own messages.
#pragma once

#include <string>

#include "archive/lock.h"
#include "base/error.h"

namespace kest::autosync {

// Takes the sync lock at lockPath. Errors: "creating sync directory: ...",
// "writing sync lock: ...", "locking history sync: ...", "history sync is busy in
// another Kest process", "locking history sync after waiting for contention: ...".
// The held lock releases itself when destroyed.
Result<archive::HeldLock> acquireSyncLock(const std::string& lockPath);

}  // namespace kest::autosync
