// A whole file held read-only in memory, padded for the fast decoder: regular files
// are mapped rather than copied, and the pages already decoded can be let go.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kest::archive {

class FileInput {
 public:
  // Errors are the file system's ("open /x: no such file or directory", "read /x:
  // is a directory").
  static Result<FileInput> Read(const std::string& path, std::size_t padding);

  FileInput(FileInput&& other) noexcept;
  FileInput& operator=(FileInput&& other) noexcept;
  FileInput(const FileInput&) = delete;
  FileInput& operator=(const FileInput&) = delete;
  ~FileInput();

  // The content; at least `padding` readable bytes follow it.
  std::string_view view() const { return {data_, size_}; }

  // Tells the kernel the first n bytes will not be needed again soon. For a mapped
  // file this drops the pages from memory; touching them later reads them back
  // from the file, so the content stays valid.
  void release(std::size_t n);

 private:
  FileInput() = default;
  void reset();

  const char* data_ = nullptr;
  std::size_t size_ = 0;
  void* map_ = nullptr;     // the mapping when mapped
  std::size_t mapLen_ = 0;
  std::size_t released_ = 0;
  std::unique_ptr<char[]> heap_;  // the copy when not mapped
};

}  // namespace kest::archive
