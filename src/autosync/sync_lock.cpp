/*
 * Takes the history-sync lock by handing the path to the archive's lock routine, along with a
 * table of texts that make its errors speak of the sync.
 */
#include "autosync/sync_lock.h"

namespace kest::autosync {

namespace {

constexpr archive::LockMessages kSyncLockMessages{
    .mkdir = "creating sync directory",
    .write = "writing sync lock",
    .close = "writing sync lock",
    .lock = "locking history sync",
    .busy = "history sync is busy in another Kest process",
    .contention = "locking history sync after waiting for contention",
};

}  // namespace

Result<archive::HeldLock> acquireSyncLock(const std::string& lockPath) {
  return archive::acquireLock(lockPath, kSyncLockMessages);
}

}  // namespace kest::autosync
