/*
 * Feeds the SSE reader in-memory streams and compares the events it hands out, then checks which
 * failures count as worth a retry. Each reader test goes through collect, which wraps its text in
 * a ByteReader from over, runs readSSE and returns the dispatched events, with the final status
 * passed out separately. Varying the read size and the way the text ends shows that framing
 * depends on neither chunk boundaries nor lucky cuts. The retry table needs no stream: it passes
 * an optional error and an HTTP status straight to retryable.
 */
#include "engine/sse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/context.h"

namespace kest::engine {
namespace {

// Owns copies of an event's name and data, since the handler is given only views.
struct Got {
  std::string name, data;
  bool operator==(const Got&) const = default;
};

// A reader over text that hands out at most step bytes per call and, when fail is
// set, fails once the text is used up.
ByteReader over(const std::string& text, std::size_t step = 1 << 20, bool fail = false) {
  // The position is on the heap because the returned lambda outlives this call and may be copied;
  // every copy then advances the same position.
  auto pos = std::make_shared<std::size_t>(0);
  // The text is captured by reference, so it must outlive the reader.
  return [&text, step, fail, pos](char* buf, std::size_t n) -> Result<std::size_t> {
    if (*pos >= text.size()) {
      if (fail) return Fail(Error("boom"));
      return 0;
    }
    // Taking the smallest of the three keeps the copy inside both the caller's buffer and the
    // remaining text, even when step is huge.
    std::size_t k = std::min({n, step, text.size() - *pos});
    std::copy_n(text.data() + *pos, k, buf);
    *pos += k;
    return k;
  };
}

std::vector<Got> collect(const std::string& text, std::size_t step = 1 << 20, Status* status = nullptr,
                         bool fail = false, int stopAfter = -1) {
  std::vector<Got> got;
  Status st = readSSE(over(text, step, fail), [&](std::string_view name, std::string_view data) {
    got.push_back({std::string(name), std::string(data)});
    // Returning false asks readSSE to stop. With stopAfter 1 the first event makes the size 1, and
    // 1 < 1 is false; a negative stopAfter never stops.
    return stopAfter < 0 || static_cast<int>(got.size()) < stopAfter;
  });
  if (status) *status = st;
  return got;
}

TEST(ReadSSE, Framing) {
  struct Case {
    const char* what;
    std::string in;
    std::vector<Got> want;
  } cases[] = {
      {"plain", "event: a\ndata: 1\n\n", {{"a", "1"}}},
      {"CRLF line endings", "event: a\r\ndata: 1\r\n\r\n", {{"a", "1"}}},
      {"two data lines joined by one line feed", "data: x\ndata: y\n\n", {{"", "x\ny"}}},
      {"data with spaces only adds nothing", "data:   \ndata: y\n\n", {{"", "y"}}},
      {"data trimmed on both sides", "data:  {\"a\":1}  \n\n", {{"", "{\"a\":1}"}}},
      {"event without data dispatches nothing and clears the name", "event: a\n\ndata: 1\n\n", {{"", "1"}}},
      {"comments, id and retry ignored", ": keep-alive\nid: 7\nretry: 10\ndata: 1\n\n", {{"", "1"}}},
      {"no final blank line", "data: 1\n\ndata: 2", {{"", "1"}, {"", "2"}}},
      {"no final line feed after data line", "data: 2\n", {{"", "2"}}},
      {"event name trimmed", "event:   ping  \ndata: {}\n\n", {{"ping", "{}"}}},
      {"empty input", "", {}},
      {"only blank lines", "\n\n\r\n", {}},
  };
  for (const auto& c : cases) {
    Status st;
    EXPECT_EQ(collect(c.in, 1 << 20, &st), c.want) << c.what;
    EXPECT_TRUE(st.has_value()) << c.what;
  }
}

TEST(ReadSSE, HandlerStopsReadingAtOnce) {
  Status st;
  // Three events are available, but the handler declines after the first; stopping this way must
  // still give a success status.
  auto got = collect("data: 1\n\ndata: 2\n\ndata: 3\n\n", 1 << 20, &st, false, 1);
  EXPECT_TRUE(st.has_value());
  EXPECT_EQ(got, (std::vector<Got>{{"", "1"}}));
}

TEST(ReadSSE, ReadErrorDropsPendingData) {
  Status st;
  // The second event has its data line but no blank line when the read fails, so it must not be
  // dispatched, unlike at a clean end of input.
  auto got = collect("data: 1\n\ndata: 2\n", 1 << 20, &st, true);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "boom");
  EXPECT_EQ(got, (std::vector<Got>{{"", "1"}}));
}

TEST(ReadSSE, SameEventsWhateverTheReadSizes) {
  // Mixes CRLF and LF endings, a comment, a named event without data and an unterminated last
  // line; three events carry data.
  const std::string stream =
      "event: message_start\r\ndata: {\"a\":1}\r\n\r\n: ping\n\ndata: x\ndata: y\n\nevent: e\n\ndata: last";
  auto want = collect(stream);
  ASSERT_EQ(want.size(), 3u);
  // Small steps split field names, CRLF pairs and blank lines across reads.
  for (std::size_t step = 1; step <= 7; ++step) EXPECT_EQ(collect(stream, step), want) << step;
}

TEST(ReadSSE, StreamCutAtEveryByteGivesAPrefixOfTheEvents) {
  const std::string stream = "event: a\ndata: one\n\n: c\ndata: two\ndata: more\n\nevent: b\ndata: three\n\n";
  auto full = collect(stream);
  ASSERT_EQ(full.size(), 3u);
  // The cut runs up to and including the full size, so both the empty and the complete stream are
  // covered.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    // A clean end dispatches what is pending; a failing read drops it.
    std::string part = stream.substr(0, cut);
    Status st;
    auto clean = collect(part, 3, &st);
    ASSERT_TRUE(st.has_value());
    auto failed = collect(part, 3, &st, true);
    ASSERT_FALSE(st.has_value());
    ASSERT_LE(failed.size(), clean.size()) << cut;
    for (std::size_t i = 0; i < failed.size(); ++i) EXPECT_EQ(failed[i], full[i]) << cut;
    // Every whole event before the cut arrives unchanged.
    std::size_t whole = 0;
    // An event is whole once both line feeds are inside the cut. The first pair starts at offset
    // 18, so a cut of 19 counts no events and a cut of 20 counts one.
    for (std::size_t p = stream.find("\n\n"); p != std::string::npos && p + 2 <= cut; p = stream.find("\n\n", p + 2)) {
      if (stream.substr(0, p).rfind("data:") != std::string::npos) ++whole;
    }
    EXPECT_EQ(failed.size(), std::min<std::size_t>(whole, 3)) << cut;
  }
}

TEST(ReadSSE, LineAndEventLimits) {
  const std::size_t max = kSSEMaxLine;
  // A line that fits with its line ending; one that does not.
  std::string fits = "data: " + std::string(max - 7, 'x') + "\n\n";
  // The prefix takes 6 bytes and the line feed 1, so the line above is exactly max bytes long and
  // this one max + 1.
  std::string over = "data: " + std::string(max - 6, 'x') + "\n\n";
  Status st;
  auto got = collect(fits, 1 << 16, &st);
  ASSERT_TRUE(st.has_value());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data.size(), max - 7);
  got = collect(over, 1 << 16, &st);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(got.empty());

  // One event's data, built from many short lines, is bounded the same way.
  std::string line = "data: " + std::string(1023, 'y') + "\n";
  std::string atLimit, pastLimit;
  for (std::size_t i = 0; i < max / 1024; ++i) atLimit += line;  // (1023+1)*8192 - 1 bytes of data
  // The extra line adds a joining line feed and one byte, taking the data from max - 1 to max + 1.
  pastLimit = atLimit + "data: z\n";
  got = collect(atLimit + "\n", 1 << 16, &st);
  ASSERT_TRUE(st.has_value());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data.size(), max - 1);
  got = collect(pastLimit + "\n", 1 << 16, &st);
  EXPECT_FALSE(st.has_value());
}

TEST(Retryable, Table) {
  // The message is a meaningless "x", so the code alone has to decide these rows.
  auto http = [](HttpErrc c) { return std::optional<Error>(Error("x", make_error_code(c))); };
  struct Case {
    const char* what;
    std::optional<Error> err;
    int status;
    bool want;
  } cases[] = {
      {"429", std::nullopt, 429, true},
      {"500", std::nullopt, 500, true},
      {"529 overloaded", std::nullopt, 529, true},
      {"599", std::nullopt, 599, true},
      {"400", std::nullopt, 400, false},
      {"401", std::nullopt, 401, false},
      {"600", std::nullopt, 600, false},
      {"nothing", std::nullopt, 0, false},
      {"deadline", DeadlineExceededError().Wrap("reading stream"), 0, true},
      {"canceled", ContextCanceledError(), 0, false},
      {"dial timeout", http(HttpErrc::DialTimeout), 0, true},
      {"TLS timeout", http(HttpErrc::TLSTimeout), 0, true},
      {"header timeout", http(HttpErrc::HeaderTimeout), 0, true},
      {"total timeout", http(HttpErrc::TotalTimeout), 0, true},
      {"reset", http(HttpErrc::Reset), 0, true},
      {"empty reply", http(HttpErrc::EmptyReply), 0, true},
      {"body cut", http(HttpErrc::BodyCut), 0, true},
      {"refused", http(HttpErrc::Refused), 0, false},
      {"DNS", http(HttpErrc::DNS), 0, false},
      {"certificate", http(HttpErrc::Certificate), 0, false},
      {"bad request", http(HttpErrc::BadRequest), 0, false},
      {"text: unexpected EOF", Error("reading stream: unexpected EOF"), 0, true},
      {"text: connection reset", Error("read: connection reset by peer"), 0, true},
      {"text: i/o timeout", Error("read tcp: i/o timeout"), 0, true},
      {"text: other", Error("something else"), 0, false},
  };
  // Rows pair an error with status 0 or a status with no error, so each input is judged alone. The
  // 599 and 600 rows pin the upper edge of the retried range.
  for (const auto& c : cases) EXPECT_EQ(retryable(c.err, c.status), c.want) << c.what;
}

}  // namespace
}  // namespace kest::engine
