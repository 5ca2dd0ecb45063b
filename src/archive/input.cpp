#include "archive/input.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kestfs/kestfs.h"

namespace kest::archive {
namespace {

std::size_t pageSize() {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

std::size_t roundUp(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

}  // namespace

Result<FileInput> FileInput::Read(const std::string& path, std::size_t padding) {
  // Only a regular file: a FIFO at the path would block the reader for good.
  auto opened = kestfs::OpenRegular(path);
  if (!opened) return Fail(opened.error());
  const UniqueFd& fd = *opened;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Fail(OSError("stat", path, errno));

  FileInput in;
  const std::size_t size = static_cast<std::size_t>(st.st_size);
  if (size > 0) {
    // Reserve room for the file and its padding, then map the file over the front.
    // Bytes past the end of the file up to its last page read as zero; any further
    // padding comes from the anonymous pages behind it.
    const std::size_t fileLen = roundUp(size, pageSize());
    const std::size_t total = roundUp(size + padding, pageSize());
    void* base = ::mmap(nullptr, total, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base != MAP_FAILED) {
      void* file = ::mmap(base, fileLen, PROT_READ, MAP_PRIVATE | MAP_FIXED, fd.get(), 0);
      if (file != MAP_FAILED) {
        (void)::madvise(base, fileLen, MADV_SEQUENTIAL);
        in.map_ = base;
        in.mapLen_ = total;
        in.data_ = static_cast<const char*>(base);
        in.size_ = size;
        return in;
      }
      ::munmap(base, total);
    }
  }

  // Not mappable (a file system without mmap): read it.
  std::size_t cap = size + 65536;
  std::unique_ptr<char[]> buf(new char[cap + padding]);
  std::size_t len = 0;
  for (;;) {
    if (len == cap) {
      std::size_t ncap = cap * 2;
      std::unique_ptr<char[]> nbuf(new char[ncap + padding]);
      std::memcpy(nbuf.get(), buf.get(), len);
      buf = std::move(nbuf);
      cap = ncap;
    }
    ssize_t n = ::read(fd.get(), buf.get() + len, cap - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(OSError("read", path, errno));
    }
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
  }
  std::memset(buf.get() + len, 0, padding);
  in.heap_ = std::move(buf);
  in.data_ = in.heap_.get();
  in.size_ = len;
  return in;
}

FileInput::FileInput(FileInput&& other) noexcept { *this = std::move(other); }

FileInput& FileInput::operator=(FileInput&& other) noexcept {
  if (this != &other) {
    reset();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    map_ = std::exchange(other.map_, nullptr);
    mapLen_ = std::exchange(other.mapLen_, 0);
    released_ = std::exchange(other.released_, 0);
    heap_ = std::move(other.heap_);
  }
  return *this;
}

FileInput::~FileInput() { reset(); }

void FileInput::reset() {
  if (map_ != nullptr) ::munmap(map_, mapLen_);
  map_ = nullptr;
  heap_.reset();
  data_ = nullptr;
  size_ = 0;
}

void FileInput::release(std::size_t n) {
  if (map_ == nullptr) return;
  const std::size_t upTo = n / pageSize() * pageSize();
  // Let go in steps of a few megabytes; one call per page would cost more than it
  // saves.
  if (upTo < released_ + (8u << 20)) return;
  (void)::madvise(static_cast<char*>(map_) + released_, upTo - released_, MADV_DONTNEED);
  released_ = upTo;
}

}  // namespace kest::archive
