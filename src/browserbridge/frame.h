// Native-messaging frames: a 4-byte little-endian length, then that many bytes of
// JSON. Requests and replies use the same framing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kest::browserbridge {

// Reads the next request frame's body from fd. Empty when the input ended cleanly
// before the first byte of a length, or when wakeFd (unless -1) became readable
// while waiting for that byte; once a frame has begun it is read whole. Fails with "native request exceeds size
// limit" for a length of 0 or above kMaxRequestBytes (nothing more is read), with
// "unexpected EOF" when the input ends inside a length or a body, and with the
// system's error when reading fails.
Result<std::optional<std::string>> readFrame(int fd, int wakeFd = -1);

// Writes body as one frame to fd, retrying short writes.
Status writeFrame(int fd, std::string_view body);

}  // namespace kest::browserbridge
