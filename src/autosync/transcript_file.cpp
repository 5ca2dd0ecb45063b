/*
 * Opens a transcript, checks it through its descriptor and splits its bytes into lines. LineReader
 * keeps one buffer with start_ <= scan_ <= end_: Next searches from scan_ for a line feed and
 * calls fill when the buffered bytes hold none. fill makes room, reads more and feeds the new
 * bytes to the digest, so each byte is hashed once, in file order. Views handed out by Next point
 * into that buffer and end with the next call.
 */
#include "autosync/transcript_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kest::autosync {
namespace {

auto tooLong() { return Fail("transcript line is longer than 32 MiB"); }

std::int64_t nanos(const struct timespec& ts) {
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    // The old descriptor is closed before it is overwritten, since nothing else would close it;
    // the self-move check keeps it open in that case.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

Result<OpenTranscript> openTranscript(const std::string& path) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would wait here, before the type check
  // could refuse it.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // Saved before the strings are built, which may change errno.
    int err = errno;
    // O_NOFOLLOW reports a final symlink as ELOOP, whose text would mislead.
    if (err == ELOOP) return Fail(Error("open " + path + ": not a regular file", std::make_error_code(std::errc::too_many_symbolic_link_levels)));
    return Fail(OSError("open", path, err));
  }
  // Owned from here on, so the error returns below close the descriptor.
  OpenTranscript out{FileHandle(fd), {}};
  struct stat st;
  // Asks the descriptor, not the path, so the answer is about the file that was opened even if the
  // path now names another.
  if (::fstat(fd, &st) != 0) return Fail(OSError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) {
    return Fail(Error("open " + path + ": not a regular file", std::make_error_code(std::errc::invalid_argument)));
  }
  // Regular files ignore O_NONBLOCK; clear it all the same so reads behave plainly.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  out.Identity.Device = static_cast<std::uint64_t>(st.st_dev);
  out.Identity.Inode = static_cast<std::uint64_t>(st.st_ino);
  out.Identity.Size = static_cast<std::int64_t>(st.st_size);
  out.Identity.ModifiedNs = nanos(st.st_mtim);
  out.Identity.ChangedNs = nanos(st.st_ctim);
  return out;
}

// pread leaves the file position alone, so this does not disturb sequential reads on the same
// descriptor. Short reads are continued from got.
Status readFullAt(int fd, const std::string& path, char* buf, std::size_t n, std::int64_t offset) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(offset + static_cast<std::int64_t>(got)));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(OSError("read", path, errno));
    }
    if (r == 0) return Fail("read " + path + ": file ended early (it shrank while it was read)");
    got += static_cast<std::size_t>(r);
  }
  return {};
}

LineReader::LineReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
  buf_.resize(kInitialLineBuffer);
}

Status LineReader::fill() {
  if (start_ > 0) {
    // Move the unfinished line to the front.
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    scan_ -= start_;
    start_ = 0;
  }
  if (end_ == buf_.size()) {
    // A CR LF must still fit after the longest allowed line.
    const std::size_t limit = kMaxLineBytes + 2;
    if (buf_.size() >= limit) return tooLong();
    // Doubling from 64 KiB reaches 32 MiB after nine steps; the next step is held to the limit,
    // two bytes more.
    buf_.resize(std::min(limit, buf_.size() * 2));
  }
  for (;;) {
    ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(OSError("read", path_, errno));
    }
    if (n == 0) {
      eof_ = true;
      return {};
    }
    total_ += n;
    // Counts bytes really read, whatever fstat reported: exactly 256 MiB passes, one more byte
    // fails.
    if (total_ > kMaxTranscriptBytes) {
      return Fail("transcript grew past the 256 MiB safety limit while it was read");
    }
    digest_.Update(std::string_view(buf_.data() + end_, static_cast<std::size_t>(n)));
    end_ += static_cast<std::size_t>(n);
    return {};
  }
}

Result<bool> LineReader::Next(std::string_view* line) {
  for (;;) {
    if (scan_ < end_) {
      const void* nl = std::memchr(buf_.data() + scan_, '\n', end_ - scan_);
      if (nl != nullptr) {
        std::size_t pos = static_cast<std::size_t>(static_cast<const char*>(nl) - buf_.data());
        std::size_t len = pos - start_;
        // The length check keeps an empty line from looking at the byte before it, which is
        // outside the line or the buffer.
        if (len > 0 && buf_[pos - 1] == '\r') --len;
        if (len > kMaxLineBytes) return tooLong();
        *line = std::string_view(buf_.data() + start_, len);
        start_ = scan_ = pos + 1;
        return true;
      }
      // These bytes hold no line feed, so after the next fill the search covers just the new ones.
      scan_ = end_;
    }
    // The unfinished line, less a CR at its end that may yet be a terminator's.
    if (end_ - start_ - (end_ > start_ && buf_[end_ - 1] == '\r' ? 1 : 0) > kMaxLineBytes) return tooLong();
    if (eof_) {
      // Nothing is left after a final line feed, so "a\n" is one line and not two.
      if (start_ == end_) return false;
      std::size_t len = end_ - start_;
      if (buf_[end_ - 1] == '\r') --len;
      *line = std::string_view(buf_.data() + start_, len);
      start_ = scan_ = end_;
      return true;
    }
    if (auto s = fill(); !s) return std::unexpected(s.error());
  }
}

}  // namespace kest::autosync
