#include "autosync/fingerprint_cache.h"

#include <algorithm>
#include <cerrno>
#include <sys/inotify.h>
#include <unistd.h>
#include <unordered_set>

namespace kest::autosync {
namespace {

// Everything that can change a file's content or replace it, and the directory's
// own removal or move.
constexpr std::uint32_t kWatchMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE |
                                     IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// The directory of a discovered path (which always has a slash).
std::string_view dirOf(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

}  // namespace

fingerprintCache& fingerprintCache::process() {
  static fingerprintCache cache;
  return cache;
}

fingerprintCache::fingerprintCache() { open(); }

fingerprintCache::~fingerprintCache() { close(); }

void fingerprintCache::open() { fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC); }

void fingerprintCache::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  dirWatch_.clear();
  watchDirs_.clear();
  entries_.clear();
}

void fingerprintCache::setEnabled(bool enabled) {
  std::lock_guard<std::mutex> lock(mu_);
  enabled_ = enabled;
  close();
  if (enabled) open();
}

std::size_t fingerprintCache::size() {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

void fingerprintCache::forgetWatch(int wd) {
  std::erase_if(entries_, [wd](const auto& kv) { return kv.second.wd == wd; });
}

void fingerprintCache::drainEvents() {
  alignas(struct inotify_event) char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return;
      // The queue cannot be read: nothing remembered can be trusted any more.
      close();
      return;
    }
    if (n == 0) return;
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<struct inotify_event*>(p);
      p += sizeof(struct inotify_event) + ev->len;
      if (ev->mask & IN_Q_OVERFLOW) {
        entries_.clear();
        continue;
      }
      if (ev->len > 0) {
        auto dirs = watchDirs_.find(ev->wd);
        if (dirs != watchDirs_.end()) {
          for (const std::string& dir : dirs->second) entries_.erase((dir == "/" ? "" : dir) + "/" + ev->name);
        }
      }
      if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) forgetWatch(ev->wd);
      if (ev->mask & IN_IGNORED) {
        // The watch is gone; the next prepare watches these paths afresh.
        auto dirs = watchDirs_.find(ev->wd);
        if (dirs != watchDirs_.end()) {
          for (const std::string& dir : dirs->second) {
            auto it = dirWatch_.find(dir);
            if (it != dirWatch_.end() && it->second == ev->wd) dirWatch_.erase(it);
          }
          watchDirs_.erase(dirs);
        }
      }
    }
  }
}

void fingerprintCache::prepare(const std::vector<sourceFile>& files) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!enabled_ || fd_ < 0) return;
  // Watch first, then take in the events: a change after this point is either in
  // the queue by the next prepare or happens after the signature was computed.
  std::unordered_set<std::string_view> done;
  for (const sourceFile& f : files) {
    std::string_view dirView = dirOf(f.Path);
    if (!done.insert(dirView).second) continue;
    std::string dir(dirView);
    int wd = ::inotify_add_watch(fd_, dir.c_str(), kWatchMask);
    auto it = dirWatch_.find(dir);
    if (it != dirWatch_.end() && it->second == wd) continue;
    if (it != dirWatch_.end() && it->second >= 0) {
      // The path now leads to another directory: what was hashed there is void.
      std::erase_if(entries_, [&](const auto& kv) { return kv.second.wd == it->second && dirOf(kv.first) == dir; });
      auto& olds = watchDirs_[it->second];
      std::erase(olds, dir);
    }
    dirWatch_[dir] = wd;
    if (wd >= 0) watchDirs_[wd].push_back(dir);
  }
  drainEvents();
}

std::optional<std::string> fingerprintCache::lookup(const sourceFile& f) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!enabled_ || fd_ < 0) return std::nullopt;
  auto it = entries_.find(f.Path);
  if (it == entries_.end() || it->second.identity != f.Identity) return std::nullopt;
  return it->second.signature;
}

void fingerprintCache::remember(const sourceFile& f, const FileIdentity& identity, const std::string& signature) {
  if (identity.Size != f.Size || identity.ModifiedNs != f.ModifiedNs) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (!enabled_ || fd_ < 0) return;
  auto it = dirWatch_.find(std::string(dirOf(f.Path)));
  if (it == dirWatch_.end() || it->second < 0) return;
  entries_[f.Path] = entry{it->second, identity, signature};
}

}  // namespace kest::autosync
