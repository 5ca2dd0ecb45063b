// Helpers shared by the browser host's tests: a temporary home holding the
// archive, native-messaging frames, and Serve driven over real pipes.
#pragma once

#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/json.h"
#include "base/test_util.h"
#include "browserbridge/host.h"

namespace kest::browserbridge::testing {

// A private directory, removed with everything in it at the end of the test. It
// is the host's home (so the history sync finds no transcripts) and holds the
// archive.
class TempHome {
 public:
  const std::string& path() const { return dir_.path(); }
  std::string archive() const { return dir_.file("archive.json"); }
  Host host() const { return Host{archive(), path(), "9.9.9-test"}; }

 private:
  kest::testing::TempDir dir_;
};

inline std::string frame(std::string_view body) {
  auto n = static_cast<std::uint32_t>(body.size());
  std::string out{static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                  static_cast<char>((n >> 16) & 0xff), static_cast<char>((n >> 24) & 0xff)};
  out.append(body);
  return out;
}

// The bodies of the frames in out; a test failure when out does not split into
// whole frames.
inline std::vector<std::string> frames(std::string_view out) {
  std::vector<std::string> bodies;
  while (!out.empty()) {
    if (out.size() < 4) {
      ADD_FAILURE() << "trailing bytes after the last frame";
      break;
    }
    std::uint32_t n = std::uint8_t(out[0]) | std::uint32_t(std::uint8_t(out[1])) << 8 |
                      std::uint32_t(std::uint8_t(out[2])) << 16 | std::uint32_t(std::uint8_t(out[3])) << 24;
    if (out.size() - 4 < n) {
      ADD_FAILURE() << "frame of " << n << " bytes cut short";
      break;
    }
    bodies.emplace_back(out.substr(4, n));
    out.remove_prefix(4 + n);
  }
  return bodies;
}

struct Served {
  std::string out;  // every byte the host wrote
  Status status;    // what Serve returned
};

// Runs Serve with input on a pipe (closed after the last byte) and collects what
// it writes on another pipe, both drained on their own threads so that neither
// side can block the other.
inline Served serve(const Host& host, const std::string& input) {
  std::signal(SIGPIPE, SIG_IGN);  // the host may stop reading before the input ends
  int in[2];
  int out[2];
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  std::thread writer([&] {
    std::string_view rest = input;
    while (!rest.empty()) {
      ssize_t n = ::write(in[1], rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(in[1]);
  });
  Served served;
  std::thread reader([&] {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      served.out.append(buf, static_cast<std::size_t>(n));
    }
  });
  served.status = host.Serve(in[0], out[1]);
  ::close(out[1]);
  ::close(in[0]);
  writer.join();
  reader.join();
  ::close(out[0]);
  return served;
}

// The replies to the given request bodies, which must all be served.
inline std::vector<JsonValue> replies(const Host& host, const std::vector<std::string>& bodies) {
  std::string input;
  for (const auto& b : bodies) input += frame(b);
  Served s = serve(host, input);
  EXPECT_TRUE(s.status.has_value()) << s.status.error().message();
  std::vector<JsonValue> out;
  for (const auto& body : frames(s.out)) {
    auto v = ParseJson(body);
    EXPECT_TRUE(v.has_value()) << body;
    out.push_back(v ? *v : JsonValue());
  }
  return out;
}

}  // namespace kest::browserbridge::testing
