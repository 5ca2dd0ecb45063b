// A transcript's fingerprint: its size and modification time as discovered, and a
// content signature that costs one read of a small file and three 64 KiB reads of
// a large one.
#pragma once

#include <cstdint>
#include <string>

#include "autosync/transcript_file.h"
#include "base/error.h"

namespace kest::autosync {

// Files up to this size are hashed whole (1 MiB).
inline constexpr std::int64_t kWholeFileLimit = 1048576;
// Larger files are hashed in three windows of this size (64 KiB).
inline constexpr std::int64_t kWindowBytes = 65536;

struct Fingerprint {
  std::int64_t Size = 0;
  std::int64_t ModifiedNs = 0;   // nanoseconds since the Unix epoch
  std::string Signature;         // "sha256:" and 64 lower-case hex digits

  bool operator==(const Fingerprint&) const = default;
};

// The fingerprint of path with the size and time the caller read. A file of at
// most 1 MiB is hashed whole (its first size bytes); a larger one as the windows at
// 0, size/2 - 32768 and size - 65536, each preceded in the digest by its offset in
// decimal, a colon and a NUL byte. A window that cannot be read whole is an error;
// so is a file that cannot be opened as a regular file. When identity is given it
// receives what fstat said about the file before it was read.
Result<Fingerprint> fingerprintFile(const std::string& path, std::int64_t size, std::int64_t modifiedNs,
                                    FileIdentity* identity = nullptr);

}  // namespace kest::autosync
