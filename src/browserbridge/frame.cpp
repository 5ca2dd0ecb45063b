/*
 * Moves length-prefixed bodies over file descriptors. A read first waits if it was given a wake
 * descriptor, then takes the four length bytes, checks them, and takes the body; a write joins
 * length and body in one buffer before sending. No state is kept between calls, so after an error
 * the stream may stand inside a frame and cannot simply be read on.
 */
#include "browserbridge/frame.h"

#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <unistd.h>

#include "browserbridge/limits.h"
#include "kestfs/kestfs.h"

namespace kest::browserbridge {
namespace {

// Fills buf[0, n) from fd. Returns how many bytes arrived before the end of input
// (n when all did).
Result<std::size_t> readFull(int fd, char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(OSError("read", "", errno));
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

}  // namespace

Result<std::optional<std::string>> readFrame(int fd, int wakeFd) {
  if (wakeFd >= 0) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    for (;;) {
      const int r = ::poll(fds, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Fail(OSError("poll", "", errno));
      // Tested before the wake descriptor, so a request that is ready at the same moment as a
      // wake-up is still read.
      if (fds[0].revents != 0) break;  // data, end of input or an error: read tells
      if (fds[1].revents != 0) return std::optional<std::string>();
    }
  }
  unsigned char header[4];
  auto got = readFull(fd, reinterpret_cast<char*>(header), sizeof header);
  if (!got) return Fail(got.error());
  if (*got == 0) return std::optional<std::string>();
  if (*got < sizeof header) return Fail("unexpected EOF");

  // Lowest byte first: 05 01 00 00 gives 5 + 1 * 256 = 261. The bytes are unsigned and widened
  // before the shifts, so a high bit cannot spread a sign.
  std::uint32_t length = std::uint32_t(header[0]) | std::uint32_t(header[1]) << 8 |
                         std::uint32_t(header[2]) << 16 | std::uint32_t(header[3]) << 24;
  // Must come before the body is allocated, since the length is whatever the sender wrote.
  if (length == 0 || length > kMaxRequestBytes) return Fail("native request exceeds size limit");

  std::string body(length, '\0');
  got = readFull(fd, body.data(), body.size());
  if (!got) return Fail(got.error());
  if (*got < body.size()) return Fail("unexpected EOF");
  return std::optional<std::string>(std::move(body));
}

Status writeFrame(int fd, std::string_view body) {
  auto n = static_cast<std::uint32_t>(body.size());
  std::string frame;
  frame.reserve(4 + body.size());
  frame.push_back(static_cast<char>(n & 0xff));
  frame.push_back(static_cast<char>((n >> 8) & 0xff));
  frame.push_back(static_cast<char>((n >> 16) & 0xff));
  frame.push_back(static_cast<char>((n >> 24) & 0xff));
  frame.append(body);
  return kestfs::WriteAll(fd, frame, "");
}

}  // namespace kest::browserbridge
