/*
 * Turns inotify events on a directory into one flag, dirty_, and vouches for a marked file only
 * while that flag is clear. Callers call Unchanged before they read the file and Mark after it:
 * events raised in between stay queued, and the next Unchanged finds them.
 */
#include "memorymcp/change_watch.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <sys/inotify.h>
#include <unistd.h>

#include "base/paths.h"

namespace kest::memorymcp {

namespace {

constexpr std::uint32_t kWatchMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;

}  // namespace

ChangeWatch::ChangeWatch(std::string path, bool enabled) : enabled_(enabled) {
  dir_ = DirName(path);
  name_ = BaseName(path);
  if (!enabled_) return;
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
}

ChangeWatch::~ChangeWatch() {
  if (fd_ >= 0) ::close(fd_);
}

void ChangeWatch::ensureWatch() {
  if (fd_ < 0 || wd_ >= 0) return;
  wd_ = ::inotify_add_watch(fd_, dir_.c_str(), kWatchMask | IN_ONLYDIR);
  // A watch that starts now cannot vouch for what happened before it.
  if (wd_ >= 0) dirty_ = true;
}

bool ChangeWatch::drain() {
  if (fd_ < 0) return true;
  bool relevant = false;
  alignas(struct inotify_event) char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      relevant = true;  // the queue cannot be read: trust nothing
      break;
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
      off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
      if (ev->mask & IN_Q_OVERFLOW) {
        relevant = true;
        continue;
      }
      if (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
        // The directory itself went away or moved: watch its path anew.
        relevant = true;
        // An inotify watch follows the directory itself, not its path, so after a move it would go
        // on reporting on the wrong place. Clearing wd_ lets ensureWatch add a new one.
        if (ev->wd == wd_) {
          if (!(ev->mask & IN_IGNORED)) (void)::inotify_rm_watch(fd_, wd_);
          wd_ = -1;
        }
        continue;
      }
      if (ev->len > 0 && std::strcmp(ev->name, name_.c_str()) == 0) relevant = true;
    }
  }
  return relevant || wd_ < 0;
}

bool ChangeWatch::Unchanged(const FileIdentity& now) {
  if (!enabled_ || fd_ < 0) return false;
  // Events can be read only once, so the flag keeps them until the next Mark, even if that takes
  // several calls.
  if (drain()) dirty_ = true;
  ensureWatch();
  if (wd_ < 0) dirty_ = true;
  return marked_ && !dirty_ && now == marked_identity_;
}

void ChangeWatch::Mark(const FileIdentity& identity) {
  marked_ = true;
  marked_identity_ = identity;
  // Without a live watch, later changes would go unseen, so the mark starts out dirty.
  dirty_ = wd_ < 0;
}

void ChangeWatch::Reset() {
  marked_ = false;
  dirty_ = true;
}

}  // namespace kest::memorymcp
