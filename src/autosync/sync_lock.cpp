#include "autosync/sync_lock.h"

#include <array>
#include <string_view>
#include <utility>

namespace kest::autosync {
namespace {

// The archive lock's contexts and the sync lock's words for the same steps.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kContexts = {{
    {"creating memory directory: ", "creating sync directory: "},
    {"creating lock identity: ", "creating sync lock identity: "},
    {"writing lock identity: ", "writing sync lock: "},
    {"closing lock identity: ", "writing sync lock: "},
    {"locking memory store after waiting for contention: ", "locking history sync after waiting for contention: "},
    {"locking memory store: ", "locking history sync: "},
}};

constexpr std::string_view kArchiveBusy = "memory store is busy; another import may be running";
constexpr std::string_view kSyncBusy = "history sync is busy in another Kest process";

}  // namespace

Error syncLockError(const Error& err) {
  const std::string& text = err.message();
  if (text == kArchiveBusy) return err.Rewrite(std::string(kSyncBusy));
  for (const auto& [from, to] : kContexts) {
    if (std::string_view(text).starts_with(from)) {
      return err.Rewrite(std::string(to) + text.substr(from.size()));
    }
  }
  return err.Wrap("locking history sync");
}

Result<archive::HeldLock> acquireSyncLock(const std::string& lockPath) {
  auto lock = archive::acquireLock(lockPath);
  if (!lock) return std::unexpected(syncLockError(lock.error()));
  return std::move(*lock);
}

}  // namespace kest::autosync
