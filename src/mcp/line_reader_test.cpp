/*
 * Feeds byte strings to LineReader through real pipes and checks the items that come back. A
 * writer thread fills the pipe and closes its end, the reader runs on the test's own thread, and
 * the items are flattened to text so that one comparison covers both their kind and their order.
 * The wake test handles its pipes by hand, because its input has to stay open and empty while Next
 * waits.
 */
#include "mcp/line_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace kest::mcp {
namespace {

// A pipe whose write end is fed by a thread, so inputs larger than the pipe's
// buffer can be written while the reader drains them.
class Input {
 public:
  explicit Input(std::string data) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_fd_ = fds[0];
    // The thread owns the write end. Closing it once the data is out is what lets the reader see
    // end of input.
    writer_ = std::thread([fd = fds[1], data = std::move(data)] {
      std::size_t off = 0;
      while (off < data.size()) {
        // One write may take fewer bytes than asked, so off moves by what was accepted.
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
  }
  ~Input() {
    ::close(read_fd_);
    writer_.join();
  }
  int fd() const { return read_fd_; }

 private:
  int read_fd_;
  std::thread writer_;
};

// Each item as text: the line itself, or <too long>, <end>.
std::vector<std::string> readAll(LineReader& r) {
  std::vector<std::string> out;
  for (;;) {
    auto item = r.Next();
    if (!item) {
      out.push_back("<error " + item.error().message() + ">");
      return out;
    }
    switch (item->kind) {
      case LineReader::Kind::Line: out.push_back(item->line); break;
      case LineReader::Kind::TooLong: out.push_back("<too long>"); break;
      case LineReader::Kind::Interrupted: out.push_back("<interrupted>"); return out;
      case LineReader::Kind::End: out.push_back("<end>"); return out;
    }
  }
}

TEST(LineReaderTest, SplitsLines) {
  // The carriage return stays in its line, the empty line is kept, and the unterminated tail still
  // counts.
  Input in("a\n\nbc\r\nlast");
  LineReader r(in.fd(), 100);
  EXPECT_EQ(readAll(r), (std::vector<std::string>{"a", "", "bc\r", "last", "<end>"}));
}

TEST(LineReaderTest, SkipsLinesOverTheCapAndGoesOn) {
  const std::size_t cap = 1000;
  std::string big(3 * 1024 * 1024, 'x');  // spans many reads
  // 1000 bytes fit the cap exactly and 1001 do not. The last big line has no line feed, yet it is
  // reported before the end.
  Input in(std::string(cap, 'a') + "\n" + std::string(cap + 1, 'b') + "\n" + big + "\nnext\n" + big);
  LineReader r(in.fd(), cap);
  EXPECT_EQ(readAll(r), (std::vector<std::string>{std::string(cap, 'a'), "<too long>", "<too long>", "next",
                                                  "<too long>", "<end>"}));
}

TEST(LineReaderTest, WakeDescriptorInterrupts) {
  int in[2], wake[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(wake), 0);
  ASSERT_EQ(::write(in[1], "one\n", 4), 4);
  LineReader r(in[0], 100, wake[0]);
  auto first = r.Next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->line, "one");
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(::write(wake[1], "x", 1), 1);
  });
  auto second = r.Next();  // blocks on the empty input until woken
  waker.join();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->kind, LineReader::Kind::Interrupted);
  for (int fd : {in[0], in[1], wake[0], wake[1]}) ::close(fd);
}

}  // namespace
}  // namespace kest::mcp
