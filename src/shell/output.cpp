#include "shell/output.h"

#include <cstring>

namespace kest::shell {

void OutputBuffer::Append(std::string_view line) {
  if (!headFull_) {
    const std::size_t need = line.size() + (headLines_ > 0 ? 1 : 0);
    if (head_.size() + need <= headLimit_) {
      if (headLines_ > 0) head_.push_back('\n');
      head_.append(line);
      ++headLines_;
      return;
    }
    headFull_ = true;
  }
  tail_.append(line);
  tail_.push_back('\n');
  // Drop whole lines from the front while the tail is over its bound.
  while (tail_.size() - tailStart_ > tailLimit_) {
    const char* start = tail_.data() + tailStart_;
    const void* nl = std::memchr(start, '\n', tail_.size() - tailStart_);
    tailStart_ += static_cast<const char*>(nl) - start + 1;
    ++omitted_;
  }
  // Let go of the dropped bytes once they are the larger part.
  if (tailStart_ > 0 && tailStart_ >= tail_.size() / 2) {
    tail_.erase(0, tailStart_);
    tailStart_ = 0;
  }
}

std::string OutputBuffer::Text() const {
  std::string out = head_;
  if (omitted_ > 0) {
    out.push_back('\n');
    out += Marker(omitted_);
  }
  if (tail_.size() > tailStart_) {
    if (headLines_ > 0 || omitted_ > 0) out.push_back('\n');
    out.append(tail_, tailStart_, tail_.size() - tailStart_ - 1);  // without the last "\n"
  }
  return out;
}

std::string OutputBuffer::Marker(std::size_t lines) {
  return "… " + std::to_string(lines) + " lines left out …";
}

}  // namespace kest::shell
