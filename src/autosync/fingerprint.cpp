/*
 * Opens the transcript once, so the identity handed back and the bytes hashed come from the same
 * file even if the path is replaced meanwhile. The caller's size, not the current one, selects
 * whole or windowed hashing and bounds the reads. That size and time go into the result unchanged,
 * so a caller compares them with identity to notice a change since discovery.
 */
#include "autosync/fingerprint.h"

#include <cerrno>
#include <algorithm>
#include <memory>
#include <unistd.h>
#include <vector>

#include "base/hash.h"

namespace kest::autosync {

Result<Fingerprint> fingerprintFile(const std::string& path, std::int64_t size, std::int64_t modifiedNs,
                                    FileIdentity* identity) {
  auto opened = openTranscript(path);
  if (!opened) return std::unexpected(opened.error());
  if (identity != nullptr) *identity = opened->Identity;
  const int fd = opened->File.get();
  Sha256 digest;

  if (size <= kWholeFileLimit) {
    // The file as discovered: at most its first size bytes (a file that shrank
    // since simply hashes differently). Read in pieces that stay in the CPU cache
    // between the copy and the digest.
    constexpr std::size_t kPiece = 128 * 1024;
    // One buffer per thread, reused by later calls.
    thread_local std::vector<char> buf(kPiece);
    const std::size_t want = size > 0 ? static_cast<std::size_t>(size) : 0;
    std::size_t got = 0;
    while (got < want) {
      ssize_t n = ::pread(fd, buf.data(), std::min(kPiece, want - got), static_cast<off_t>(got));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(OSError("read", path, errno));
      }
      if (n == 0) break;
      digest.Update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
      got += static_cast<std::size_t>(n);
    }
  } else {
    std::unique_ptr<char[]> buf(new char[kWindowBytes]);
    // Size exceeds 1 MiB here, so the windows neither overlap nor start below zero. For 1048577
    // bytes they start at 0, 491520 and 983041.
    const std::int64_t offsets[3] = {0, size / 2 - kWindowBytes / 2, size - kWindowBytes};
    for (std::int64_t offset : offsets) {
      std::string prefix = std::to_string(offset);
      prefix.push_back(':');
      prefix.push_back('\0');
      digest.Update(prefix);
      if (auto s = readFullAt(fd, path, buf.get(), kWindowBytes, offset); !s) {
        return std::unexpected(s.error());
      }
      digest.Update(std::string_view(buf.get(), kWindowBytes));
    }
  }
  return Fingerprint{size, modifiedNs, "sha256:" + digest.HexFinal()};
}

}  // namespace kest::autosync
