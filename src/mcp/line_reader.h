// Reads newline-delimited frames from a file descriptor with a hard cap on the
// length of one line. A line over the cap is never held whole: its bytes are
// dropped as they arrive and the reader reports it once, then carries on after the
// line feed that ends it.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace kest::mcp {

class LineReader {
 public:
  enum class Kind {
    Line,         // a complete line, without its line feed
    TooLong,      // a line longer than the cap was skipped
    End,          // end of input; no more items
    Interrupted,  // the wake descriptor became readable
  };

  struct Item {
    Kind kind;
    std::string line;  // Line only
  };

  // Reads fd, which is not owned. When wake_fd is not -1, Next also returns
  // Interrupted as soon as wake_fd is readable (it does not drain it).
  LineReader(int fd, std::size_t max_line, int wake_fd = -1);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Blocks until the next item. A final line without a line feed is still a line.
  // Read errors other than EINTR/EAGAIN are returned.
  Result<Item> Next();

 private:
  // Reads one chunk; 0 at end of input, SIZE_MAX when a non-blocking input had
  // nothing after all.
  Result<std::size_t> fill();
  // Waits until fd or wake_fd is readable; true when woken.
  Result<bool> wait();

  int fd_;
  int wake_fd_;
  std::size_t max_line_;
  std::string buf_;
  std::size_t start_ = 0;    // first unconsumed byte of buf_
  std::size_t scanned_ = 0;  // bytes from start_ known to hold no line feed
  bool discarding_ = false;  // inside a line that is over the cap
  bool eof_ = false;
};

}  // namespace kest::mcp
