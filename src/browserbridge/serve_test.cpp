// The host as the browser sees it: bytes in, frames out, over real pipes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "archive/store.h"
#include "browserbridge/host.h"
#include "browserbridge/test_support.h"

namespace kest::browserbridge {
namespace {

using testing::frame;
using testing::frames;
using testing::replies;
using testing::serve;
using testing::TempHome;

// Writes n as four bytes, least significant first, with no body behind it. frame() derives the
// prefix from its body, so a length that disagrees with what follows has to be built here:
// rawLength(8388609) gives the bytes 01 00 80 00.
std::string rawLength(std::uint32_t n) {
  return {static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff), static_cast<char>((n >> 16) & 0xff),
          static_cast<char>((n >> 24) & 0xff)};
}

// Input that closes on a frame boundary, before the first frame or after a whole one, is a normal
// end. BrokenFramesStopTheHost covers input that ends inside a frame.
TEST(Serve, EndOfInputBetweenFramesIsSuccess) {
  TempHome home;
  auto empty = serve(home.host(), "");
  EXPECT_TRUE(empty.status.has_value());
  EXPECT_EQ(empty.out, "");

  auto one = serve(home.host(), frame(R"({"id":"a","protocol":1,"action":"nope"})"));
  EXPECT_TRUE(one.status.has_value());
  EXPECT_EQ(frames(one.out).size(), 1u);
}

// A stop (a shutdown signal) ends the wait for the next frame with success, while
// the input is still open; the request before it was answered in full.
TEST(Serve, StopEndsTheWaitForTheNextFrame) {
  TempHome home;
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  auto [stop, cancel] = Context::WithCancel(Context::Background());
  // Starts as a failure, so the check after the join passes only if Serve itself returned success.
  Status status = Fail("not served");
  // The thread has its own copy of stop but holds status, home and the pipes by reference, so
  // status may be read only after host.join().
  std::thread host([&, stop = stop] { status = home.host().Serve(in[0], out[1], stop); });
  const std::string request = frame(R"({"id":"1","protocol":1,"action":"status"})");
  ASSERT_EQ(::write(in[1], request.data(), request.size()), static_cast<ssize_t>(request.size()));
  char header[4];
  // Blocks until the host writes, so cancel() cannot overtake the request. in[1] stays open
  // throughout, which leaves the stop as the only thing that can end the wait for another frame.
  ASSERT_EQ(::read(out[0], header, 4), 4);  // the reply has begun
  cancel();
  host.join();
  EXPECT_TRUE(status.has_value()) << status.error().message();
  ::close(out[1]);
  // The four bytes already taken are the reply's length prefix; frames() needs them back in front
  // of the body to split the output.
  std::string rest(header, 4);
  char buf[4096];
  // Ends when read returns 0, which needs the write end closed first. Nothing drains the pipe
  // between the header and the join, so the reply must fit in the pipe's buffer.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) rest.append(buf, static_cast<std::size_t>(n));
  auto bodies = testing::frames(rest);
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_NE(bodies[0].find(R"("ok":true)"), std::string::npos) << bodies[0];
  for (int fd : {in[0], in[1], out[0]}) ::close(fd);
}

// Once a frame's length or body cannot be relied on there is no next boundary to find, so Serve
// returns an error instead of a reply. Replies to earlier whole frames must still come out.
TEST(Serve, BrokenFramesStopTheHost) {
  TempHome home;
  const std::string good = frame(R"({"id":"a","protocol":1,"action":"nope"})");
  struct Case {
    const char* name;
    std::string input;
    std::string error;
    std::size_t repliesBefore;
  };
  // 8388609 is one byte above 8 MiB, and only two body bytes follow it. Getting the size error and
  // not "unexpected EOF" shows that the length is judged before the body is read. A zero length
  // gets the same text. The last case announces 10 bytes and delivers 5.
  const Case cases[] = {
      {"two stray bytes", "\x05\x00", "unexpected EOF", 0},
      {"stray bytes after a frame", good + "\x01", "unexpected EOF", 1},
      {"zero length", rawLength(0) + "{}", "native request exceeds size limit", 0},
      {"length above 8 MiB", rawLength(8388609) + "{}", "native request exceeds size limit", 0},
      {"huge length", rawLength(0xffffffff), "native request exceeds size limit", 0},
      {"bad length after a frame", good + rawLength(0), "native request exceeds size limit", 1},
      {"body cut short", rawLength(10) + "{\"id\"", "unexpected EOF", 0},
  };
  for (const auto& c : cases) {
    auto s = serve(home.host(), c.input);
    ASSERT_FALSE(s.status.has_value()) << c.name;
    EXPECT_EQ(s.status.error().message(), c.error) << c.name;
    EXPECT_EQ(frames(s.out).size(), c.repliesBefore) << c.name;
  }
}

TEST(Serve, RequestOfExactly8MiBIsServed) {
  TempHome home;
  std::string body = R"({"id":"big","protocol":1,"action":"nope","query":")";
  // The 2 leaves room for the closing quote and brace. The opening text is 50 bytes, so 8388556
  // letters are added and the body lands exactly on the limit.
  body.append(8388608 - body.size() - 2, 'q');
  body += "\"}";
  ASSERT_EQ(body.size(), 8388608u);
  auto r = replies(home.host(), {body});
  ASSERT_EQ(r.size(), 1u);
  // The echoed id and the unknown-action text show that the whole body was parsed, not merely let
  // through by the length check.
  EXPECT_EQ(r[0].GetString("id"), "big");
  EXPECT_EQ(r[0].GetString("error"), "Unknown browser action");
}

// Problems with one request are answered, and the next frame is served.
TEST(Serve, BadRequestsAreAnsweredNotFatal) {
  TempHome home;
  // One character over the longest identity that is answered under its own id; maxID sits on the
  // limit.
  const std::string longID(129, 'i');
  const std::string maxID(128, 'i');
  struct Case {
    const char* name;
    std::string body;
    std::string reply;  // exact bytes
  };
  // The id is echoed only when the request could be read and its id is short enough. A protocol
  // given as the string "1" counts as invalid JSON, so even the readable id "7" comes back empty,
  // while a wrong protocol number keeps its id.
  const Case cases[] = {
      {"malformed JSON", "{not json", R"({"id":"","protocol":1,"ok":false,"error":"Invalid request JSON"})"},
      {"wrong kind", R"({"id":"7","protocol":"1","action":"status"})",
       R"({"id":"","protocol":1,"ok":false,"error":"Invalid request JSON"})"},
      {"wrong protocol", R"({"id":"1","protocol":2,"action":"status"})",
       R"({"id":"1","protocol":1,"ok":false,"error":"Unsupported protocol; update the Kest app and extension"})"},
      {"no protocol", R"({"id":"1","action":"status"})",
       R"({"id":"1","protocol":1,"ok":false,"error":"Unsupported protocol; update the Kest app and extension"})"},
      {"unknown action", R"({"id":"2","protocol":1,"action":"forget"})",
       R"({"id":"2","protocol":1,"ok":false,"error":"Unknown browser action"})"},
      {"action in another case", R"({"id":"3","protocol":1,"action":"Status"})",
       R"({"id":"3","protocol":1,"ok":false,"error":"Unknown browser action"})"},
      {"identity too long", R"({"id":")" + longID + R"(","protocol":1,"action":"status"})",
       R"({"id":"","protocol":1,"ok":false,"error":"Request identity too long"})"},
      {"longest identity", R"({"id":")" + maxID + R"(","protocol":1,"action":"nope"})",
       R"({"id":")" + maxID + R"(","protocol":1,"ok":false,"error":"Unknown browser action"})"},
  };
  for (const auto& c : cases) {
    // Follows each bad request in the same input; its reply shows that the host kept its place in
    // the stream.
    const std::string next = R"({"id":"next","protocol":1,"action":"nope"})";
    auto s = serve(home.host(), frame(c.body) + frame(next));
    ASSERT_TRUE(s.status.has_value()) << c.name << ": " << s.status.error().message();
    auto bodies = frames(s.out);
    ASSERT_EQ(bodies.size(), 2u) << c.name;
    EXPECT_EQ(bodies[0], c.reply) << c.name;
    EXPECT_EQ(bodies[1], R"({"id":"next","protocol":1,"ok":false,"error":"Unknown browser action"})") << c.name;
  }
  // Nothing above reached the archive.
  EXPECT_FALSE(std::filesystem::exists(home.archive()));
}

TEST(Serve, StatusOnAnEmptyArchive) {
  TempHome home;
  auto s = serve(home.host(), frame(R"({"id":"s","protocol":1,"action":"status"})"));
  ASSERT_TRUE(s.status.has_value());
  auto bodies = frames(s.out);
  ASSERT_EQ(bodies.size(), 1u);
  // Compared byte for byte, so member order counts, as does the difference between an empty
  // projects array and a null sync_warnings. The version is the one TempHome gives the host.
  EXPECT_EQ(bodies[0],
            R"({"id":"s","protocol":1,"ok":true,"data":{"projects":[],"sync_warnings":null,"version":"9.9.9-test"}})");
}

// A reply above 900 KiB is replaced by a fixed one, and serving goes on.
TEST(Serve, OversizedReplyIsReplaced) {
  TempHome home;
  archive::Store store;
  for (int i = 0; i < 4000; ++i) {
    archive::Conversation c;
    c.ID = "c" + std::to_string(i);
    c.Provider = "chatgpt";
    // Adding i to 100000 keeps each name distinct and its number six digits wide. With the
    // workspace that makes 126 + 120 = 246 bytes a conversation, or 984000 for 4000 of them, above
    // the 921600 bytes of 900 KiB before any JSON syntax.
    c.Collection = std::to_string(100000 + i) + std::string(120, 'p');
    c.WorkspaceID = std::string(120, 'w');
    store.Conversations.push_back(std::move(c));
  }
  ASSERT_TRUE(archive::Save(home.archive(), &store).has_value());

  auto s = serve(home.host(), frame(R"({"id":"big","protocol":1,"action":"status"})") +
                                  frame(R"({"id":"after","protocol":1,"action":"nope"})"));
  ASSERT_TRUE(s.status.has_value());
  auto bodies = frames(s.out);
  ASSERT_EQ(bodies.size(), 2u);
  // The replacement carries an empty id, not the request's "big".
  EXPECT_EQ(bodies[0], R"({"id":"","protocol":1,"ok":false,"error":"Response exceeds size limit"})");
  EXPECT_EQ(bodies[1], R"({"id":"after","protocol":1,"ok":false,"error":"Unknown browser action"})");
}

// Sets up its own pipes because serve() keeps the read end of the output open until the host has
// finished, so a write there would not fail.
TEST(Serve, WriteFailureStopsTheHost) {
  TempHome home;
  int in[2];
  int out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  // With the signal ignored, writing to a pipe without a reader fails with EPIPE instead of ending
  // the test process. The setting is process-wide and stays in force after this test.
  std::signal(SIGPIPE, SIG_IGN);
  ::close(out[0]);  // the browser went away
  std::string input = frame(R"({"id":"a","protocol":1,"action":"nope"})");
  // Written before Serve runs on this same thread, so the request has to fit in the pipe's buffer
  // or the write would block for good.
  ASSERT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(in[1]);
  Status s = home.host().Serve(in[0], out[1]);
  ::close(in[0]);
  ::close(out[1]);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "write: broken pipe");
}

}  // namespace
}  // namespace kest::browserbridge
