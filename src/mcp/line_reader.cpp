/*
 * Splits the bytes of a descriptor into lines of bounded length. Next searches buf_ for a line
 * feed; if there is none it waits in poll, lets fill append a chunk and searches again. start_
 * marks the first byte not yet handed out, and scanned_ counts the bytes after it known to hold no
 * line feed. Once an unfinished line exceeds max_line_, its bytes are dropped up to its end and
 * one TooLong item stands for it.
 */
#include "mcp/line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kest::mcp {

namespace {

constexpr std::size_t kChunk = 256 * 1024;
// fill() found nothing to read on a non-blocking input.
constexpr std::size_t kNothingYet = static_cast<std::size_t>(-1);

}  // namespace

LineReader::LineReader(int fd, std::size_t max_line, int wake_fd) : fd_(fd), wake_fd_(wake_fd), max_line_(max_line) {}

Result<LineReader::Item> LineReader::Next() {
  for (;;) {
    if (discarding_) {
      // buf_ holds only bytes of the over-long line read since the last look.
      if (const void* p = std::memchr(buf_.data(), '\n', buf_.size())) {
        std::size_t pos = static_cast<const char*>(p) - buf_.data();
        buf_.erase(0, pos + 1);
        discarding_ = false;
        return Item{Kind::TooLong, {}};
      }
      buf_.clear();
    } else {
      std::size_t from = start_ + scanned_;
      if (const void* p = std::memchr(buf_.data() + from, '\n', buf_.size() - from)) {
        std::size_t pos = static_cast<const char*>(p) - buf_.data();
        std::size_t len = pos - start_;
        Item item{Kind::TooLong, {}};
        if (len <= max_line_) item = Item{Kind::Line, buf_.substr(start_, len)};
        start_ = pos + 1;
        scanned_ = 0;
        // Used bytes are erased only once they make up at least half of the buffer, so a run of
        // short lines does not shift the rest each time.
        if (start_ == buf_.size()) {
          buf_.clear();
          start_ = 0;
        } else if (start_ >= buf_.size() / 2) {
          buf_.erase(0, start_);
          start_ = 0;
        }
        return item;
      }
      scanned_ = buf_.size() - start_;
      // Exactly max_line_ bytes are still allowed, as the line feed may come next.
      if (scanned_ > max_line_) {
        discarding_ = true;
        buf_.clear();
        start_ = scanned_ = 0;
      }
    }

    if (eof_) {
      if (discarding_) {
        discarding_ = false;
        return Item{Kind::TooLong, {}};
      }
      // A last line without a line feed is still handed out. eof_ stays set, so later calls return
      // End without reading.
      if (start_ < buf_.size()) {
        Item item{Kind::TooLong, {}};
        if (buf_.size() - start_ <= max_line_) item = Item{Kind::Line, buf_.substr(start_)};
        buf_.clear();
        start_ = scanned_ = 0;
        return item;
      }
      return Item{Kind::End, {}};
    }

    auto woken = wait();
    if (!woken) return std::unexpected(woken.error());
    if (*woken) return Item{Kind::Interrupted, {}};
    auto n = fill();
    if (!n) return std::unexpected(n.error());
    if (*n == 0) eof_ = true;
    // kNothingYet: go round and wait again.
  }
}

Result<bool> LineReader::wait() {
  pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  nfds_t count = wake_fd_ >= 0 ? 2 : 1;
  for (;;) {
    int r = ::poll(fds, count, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(OSError("poll", "", errno));
    }
    // Checked first, so a wake-up wins over waiting input. Its bytes are not read here, so later
    // waits are interrupted too until they are drained.
    if (count == 2 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) return true;
    // Readable, hung up or failed: read() tells which.
    if (fds[0].revents != 0) return false;
  }
}

Result<std::size_t> LineReader::fill() {
  std::size_t old = buf_.size();
  // Grown for the read and cut back on each way out, or unused bytes would pass for input.
  buf_.resize(old + kChunk);
  for (;;) {
    ssize_t n = ::read(fd_, buf_.data() + old, kChunk);
    if (n >= 0) {
      buf_.resize(old + static_cast<std::size_t>(n));
      return static_cast<std::size_t>(n);
    }
    if (errno == EINTR) continue;
    int err = errno;
    buf_.resize(old);
    // A non-blocking input with nothing to read after all: wait again.
    if (err == EAGAIN || err == EWOULDBLOCK) return kNothingYet;
    return std::unexpected(OSError("read", "", err));
  }
}

}  // namespace kest::mcp
