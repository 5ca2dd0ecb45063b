// Opening and reading other programs' transcript files. They are outside input:
// every open refuses a final symlink and anything that is not a regular file (a FIFO
// swapped in after discovery must not block a sync), and reads are capped whatever
// size the file claimed earlier.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/hash.h"

namespace kest::autosync {

// Files larger than this are never read (256 MiB).
inline constexpr std::int64_t kMaxTranscriptBytes = 268435456;
// One line of a transcript, its terminator not counted (32 MiB).
inline constexpr std::size_t kMaxLineBytes = 33554432;
// The line buffer starts this small and grows to fit longer lines.
inline constexpr std::size_t kInitialLineBuffer = 65536;

// An owned file descriptor.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();

  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// What fstat said about an open transcript.
struct FileIdentity {
  std::uint64_t Device = 0;
  std::uint64_t Inode = 0;
  std::int64_t Size = 0;
  std::int64_t ModifiedNs = 0;
  std::int64_t ChangedNs = 0;

  bool operator==(const FileIdentity&) const = default;
};

struct OpenTranscript {
  FileHandle File;
  FileIdentity Identity;
};

// Opens path for reading without following a final symlink and without blocking,
// then requires a regular file. Errors read like "open /x: no such file or
// directory" or "open /x: not a regular file".
Result<OpenTranscript> openTranscript(const std::string& path);

// Reads exactly n bytes at offset; a file that ends earlier is an error.
Status readFullAt(int fd, const std::string& path, char* buf, std::size_t n, std::int64_t offset);

// Splits a file into lines. A line ends at a line feed, and a carriage return
// before it is dropped; a last line without a line feed counts too, less a
// carriage return that ends the file. Every byte read
// also goes into a SHA-256 digest, so after the last line the digest covers the
// whole file.
class LineReader {
 public:
  LineReader(int fd, std::string path);

  // The next line, valid until the next call. False at the end of the file. Fails
  // on a read error, a line longer than kMaxLineBytes, or a file that grows past
  // kMaxTranscriptBytes while it is read.
  Result<bool> Next(std::string_view* line);

  // The hex SHA-256 of all bytes read; call once, after Next returned false.
  std::string HexDigest() { return digest_.HexFinal(); }

 private:
  Status fill();

  int fd_;
  std::string path_;
  std::vector<char> buf_;
  std::size_t start_ = 0;  // first byte of the current line
  std::size_t scan_ = 0;   // where the search for the next line feed resumes
  std::size_t end_ = 0;    // end of the buffered bytes
  std::int64_t total_ = 0;
  bool eof_ = false;
  Sha256 digest_;
};

}  // namespace kest::autosync
