#include "config/setup.h"

#include <fcntl.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace kest::config {
namespace {

// A pipe whose write end is fed from a thread, so the reader meets the data in
// pieces, as from a terminal or a slow producer.
class Pipe {
 public:
  explicit Pipe(std::string data) {
    EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    writer_ = std::thread([this, data] {
      for (std::size_t at = 0; at < data.size(); at += 1000) {
        std::string piece = data.substr(at, 1000);
        (void)!::write(fds_[1], piece.data(), piece.size());
      }
      ::close(fds_[1]);
    });
  }
  ~Pipe() {
    writer_.join();
    ::close(fds_[0]);
  }
  int readEnd() const { return fds_[0]; }

 private:
  int fds_[2];
  std::thread writer_;
};

TEST(LineReader, LongLinesTypedAheadAndTheEnd) {
  const std::string longLine(10000, 'k');
  Pipe in(longLine + "\r\nnext\n\nlast");
  LineReader reader(in.readEnd());
  std::ostringstream out;
  auto a = prompt(reader, out, "Key: ");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, longLine);  // longer than the buffer, read whole, CR LF removed
  auto b = readSecret(reader, out, "Again: ");  // not a terminal: a plain prompt
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, "next");
  EXPECT_EQ(*prompt(reader, out, "Empty: "), "");
  EXPECT_EQ(*prompt(reader, out, "Last: "), "last");  // no line feed at the end
  auto end = prompt(reader, out, "More: ");
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message(), "EOF");
  EXPECT_EQ(out.str(), "Key: Again: Empty: Last: More: ");
}

}  // namespace
}  // namespace kest::config
