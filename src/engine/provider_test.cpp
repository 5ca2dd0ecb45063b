// Both providers against the fake service over loopback: what reaches the
// consumer for each answer, status and transport failure, and cancellation.
#include <gtest/gtest.h>

#include <thread>

#include "engine/anthropic.h"
#include "engine/compat.h"
#include "engine/test_helpers.h"
#include "fakeprovider/fake_provider.h"

namespace kest::engine {
namespace {

using namespace std::chrono_literals;
using namespace kest::engine::testing;
namespace fp = kest::fakeprovider;

constexpr const char* kKey = "sk-test-0123456789abcdef";

std::unique_ptr<fp::FakeProvider> startServer(fp::Options o = {}) {
  auto s = fp::FakeProvider::Start(std::move(o));
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
  return std::move(*s);
}

// Short waits and limits so the failure paths run in milliseconds.
AnthropicOptions fastAnthropic() {
  AnthropicOptions o;
  o.RetryDelays = {20ms, 20ms, 20ms};
  o.HTTP.DialTimeout = 300ms;
  // No test here waits for this one to pass, and a handshake under the sanitizer
  // on a busy machine can take longer than 300 ms: it would then be retried.
  o.HTTP.TLSTimeout = 2s;
  o.HTTP.HeaderTimeout = 300ms;
  o.HTTP.TotalTimeout = 3s;
  return o;
}

CompatOptions fastCompat() {
  CompatOptions o;
  o.RetryDelays = {20ms, 20ms};
  o.HTTP.DialTimeout = 300ms;
  o.HTTP.HeaderTimeout = 300ms;
  o.HTTP.TotalTimeout = 3s;
  return o;
}

// One provider of either dialect, with the same fast options.
struct Subject {
  fp::Dialect dialect;
  const char* name;
  int attempts;
  std::shared_ptr<Provider> make(const std::string& url, std::string key = kKey, std::string ca = "") const {
    if (dialect == fp::Dialect::Anthropic) {
      auto o = fastAnthropic();
      o.HTTP.CAFile = ca;
      return NewAnthropicProvider(url, key, "claude-test", o);
    }
    auto o = fastCompat();
    o.HTTP.CAFile = ca;
    return NewCompatProvider("openai", url, key, "gpt-test", o);
  }
};

const Subject kSubjects[] = {{fp::Dialect::Anthropic, "anthropic", 4}, {fp::Dialect::Compat, "compat", 3}};

Request simpleRequest() {
  Request r;
  r.System = "sys";
  r.Messages = {UserText("hello")};
  r.Tools = {{"read_file", "Read", R"({"type":"object"})"}};
  return r;
}

// ---- Answers ------------------------------------------------------------------

fp::Turn richTurn() {
  return fp::Turn()
      .AddText("Hel")
      .AddText("lo")
      .AddTool("t1", "read_file", {"{\"pa", "th\": \"a\"}"})
      .AddText("done")
      .Usage(10, 5, 3, 2)
      .Stop("tool_use");
}

TEST(Providers, AnthropicStreamsBlocksInOrder) {
  auto server = startServer();
  server->Enqueue(fp::Stream(fp::Dialect::Anthropic, richTurn()));
  auto p = kSubjects[0].make(server->URL());
  EXPECT_EQ(p->Name(), "anthropic:claude-test");
  auto d = drain(p->Stream(Context::Background(), simpleRequest()));
  EXPECT_EQ(d.types(), (std::vector<std::string>{"text", "text", "tool_start", "tool_delta", "tool_delta", "text", "done"}));
  EXPECT_EQ(d.events[2].ToolID, "t1");
  EXPECT_EQ(d.events[2].ToolName, "read_file");
  EXPECT_EQ(d.events[3].ToolID, "t1");
  EXPECT_EQ(d.events[3].Delta, "{\"pa");
  const Event& done = d.last();
  ASSERT_EQ(done.Type, kEventDone);
  Message want{"assistant", {TextBlock("Hello"), toolUse("t1", "read_file", "{\"path\": \"a\"}"), TextBlock("done")}};
  EXPECT_EQ(*done.Message, want);
  EXPECT_EQ(done.Usage, (Usage{10, 5, 3, 2}));
  EXPECT_EQ(done.StopReason, "tool_use");

  auto seen = server->Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Path, "/v1/messages");
  EXPECT_EQ(seen[0].Header("x-api-key"), kKey);
  EXPECT_EQ(seen[0].Header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(seen[0].Header("content-type"), "application/json");
  EXPECT_FALSE(seen[0].HasHeader("authorization"));
  EXPECT_EQ(seen[0].Body, *EncodeAnthropicRequest(simpleRequest(), "claude-test"));
}

TEST(Providers, CompatStreamsTextThenCalls) {
  auto server = startServer();
  server->Enqueue(fp::Stream(fp::Dialect::Compat, richTurn()));
  auto p = kSubjects[1].make(server->URL() + "/v1/");
  EXPECT_EQ(p->Name(), "openai:gpt-test");
  auto d = drain(p->Stream(Context::Background(), simpleRequest()));
  EXPECT_EQ(d.types(), (std::vector<std::string>{"text", "text", "tool_start", "tool_delta", "tool_delta", "text", "done"}));
  const Event& done = d.last();
  Message want{"assistant", {TextBlock("Hellodone"), toolUse("t1", "read_file", "{\"path\": \"a\"}")}};
  EXPECT_EQ(*done.Message, want);
  EXPECT_EQ(done.Usage, (Usage{10, 5, 0, 0}));
  EXPECT_EQ(done.StopReason, "tool_use");

  auto seen = server->Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Path, "/v1/chat/completions");
  EXPECT_EQ(seen[0].Header("authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(seen[0].Body, *EncodeCompatRequest(simpleRequest(), "gpt-test"));

  // Without a key no Authorization header goes out; the name defaults to custom.
  server->Enqueue(fp::Stream(fp::Dialect::Compat, fp::Turn().AddText("x")));
  auto anon = NewCompatProvider("", server->URL(), "", "m", fastCompat());
  EXPECT_EQ(anon->Name(), "custom:m");
  EXPECT_EQ(drain(anon->Stream(Context::Background(), simpleRequest())).last().Type, kEventDone);
  EXPECT_FALSE(server->Requests().back().HasHeader("authorization"));
}

struct RawCase {
  const char* what;
  std::string body;
  std::vector<std::string> types;  // events, the final one included
  Message message;                 // of "done"
  std::string stop;
  Usage usage;
  std::string error = "";  // of "error" instead
};

void runRawCases(const Subject& s, const std::vector<RawCase>& cases) {
  auto server = startServer();
  auto p = s.make(server->URL());
  for (const auto& c : cases) {
    server->Enqueue(fp::RawResponse(c.body));
    // A failed stream that emitted nothing is retried: give every attempt the body.
    for (int i = 1; i < s.attempts; ++i) server->Enqueue(fp::RawResponse(c.body));
    auto d = drain(p->Stream(Context::Background(), simpleRequest()));
    server->Clear();
    std::vector<std::string> types;
    for (const auto& t : d.types()) {
      if (t != "retry") types.push_back(t);
    }
    EXPECT_EQ(types, c.types) << c.what;
    if (!c.error.empty()) {
      EXPECT_EQ(d.error(), c.error) << c.what;
      continue;
    }
    ASSERT_EQ(d.last().Type, kEventDone) << c.what << ": " << d.error();
    EXPECT_EQ(*d.last().Message, c.message) << c.what;
    EXPECT_EQ(d.last().StopReason, c.stop) << c.what;
    EXPECT_EQ(d.last().Usage, c.usage) << c.what;
  }
}

std::string ev(const std::string& data) { return "data: " + data + "\n\n"; }

TEST(Providers, AnthropicWireDetails) {
  const std::string start = ev(R"({"type":"message_start","message":{"usage":{"input_tokens":7,"cache_read_input_tokens":4,"cache_creation_input_tokens":1}}})");
  const std::string stop = ev(R"({"type":"message_stop"})");
  std::vector<RawCase> cases = {
      {"blank arguments become {}, usage from delta",
       start + ev(R"({"type":"content_block_start","content_block":{"type":"tool_use","id":"a","name":"n","input":{}}})") +
           ev(R"({"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"  "}})") +
           ev(R"({"type":"content_block_stop"})") +
           ev(R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":9,"input_tokens":11}})") + stop,
       {"tool_start", "tool_delta", "done"},
       {"assistant", {toolUse("a", "n", "{}")}},
       "tool_use",
       {11, 9, 4, 1}},
      {"ends after message_stop without a blank line; unknown events and bad JSON ignored",
       start + ev(R"({"type":"ping"})") + ev("{not json") +
           ev(R"({"type":"content_block_start","content_block":{"type":"text","text":"pre"}})") +
           ev(R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"-x"}})") +
           ev(R"({"type":"content_block_delta","delta":{"type":"citations_delta","text":"ignored"}})") +
           "data: {\"type\":\"message_stop\"}",
       {"text", "done"},
       {"assistant", {TextBlock("pre-x")}},
       "",
       {7, 0, 4, 1}},
      {"[DONE] ends the answer like message_stop", start + ev("[DONE]"), {"done"}, {"assistant", {}}, "", {7, 0, 4, 1}},
      {"no end marker: stream ended unexpectedly, retried", start, {"error"}, {}, "", {}, "stream ended unexpectedly"},
      {"error event without message", start + ev(R"({"type":"error","error":{"type":"overloaded_error"}})"),
       {"error"}, {}, "", {}, "engine stream error"},
      {"error event with message", ev(R"({"type":"error","error":{"message":"Overloaded"}})"), {"error"}, {}, "", {},
       "Overloaded"},
  };
  runRawCases(kSubjects[0], cases);
}

std::string chunk(const std::string& delta, const std::string& finish = "null") {
  return ev(R"({"choices":[{"index":0,"delta":)" + delta + R"(,"finish_reason":)" + finish + "}]}");
}

TEST(Providers, CompatWireDetails) {
  std::vector<RawCase> cases = {
      {"no [DONE] still ends with done; length is max_tokens",
       chunk(R"({"content":"hi"})", R"("length")") + ev(R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":4}})"),
       {"text", "done"},
       {"assistant", {TextBlock("hi")}},
       "max_tokens",
       {3, 4, 0, 0}},
      {"200 without data lines fails", ": nothing\n\n", {"error"}, {}, "", {}, "empty answer from the server"},
      {"[DONE] alone is a complete, empty answer", ev("[DONE]"), {"done"}, {"assistant", {}}, "end_turn", {}},
      {"index 1 before index 0; an unnamed slot is dropped; missing id gets call_N",
       chunk(R"({"tool_calls":[{"index":1,"function":{"name":"b","arguments":"{\"x\":1}"}}]})") +
           chunk(R"({"tool_calls":[{"index":3,"function":{"arguments":"orphan"}}]})") +
           chunk(R"({"tool_calls":[{"index":0,"id":"a0","function":{"name":"a"}}]})", R"("stop")") + ev("[DONE]"),
       {"tool_start", "tool_delta", "tool_delta", "tool_start", "done"},
       {"assistant", {toolUse("a0", "a", "{}"), toolUse("call_1", "b", "{\"x\":1}")}},
       "tool_use",
       {}},
      {"entries without index placed by position in each delta",
       chunk(R"({"tool_calls":[{"id":"p","function":{"name":"first"}},{"id":"q","function":{"name":"second"}}]})") +
           chunk(R"({"tool_calls":[{"function":{"arguments":"{}"}},{"function":{"arguments":"[1]"}}]})") + ev("[DONE]"),
       {"tool_start", "tool_start", "tool_delta", "tool_delta", "done"},
       {"assistant", {toolUse("p", "first", "{}"), toolUse("q", "second", "[1]")}},
       "tool_use",
       {}},
      {"a huge index costs one slot; a null index goes by position",
       chunk(R"({"tool_calls":[{"index":1099511627776,"id":"big","function":{"name":"b"}}]})") +
           chunk(R"({"tool_calls":[{"index":null,"id":"pos","function":{"name":"p"}}]})") + ev("[DONE]"),
       {"tool_start", "tool_start", "done"},
       {"assistant", {toolUse("pos", "p", "{}"), toolUse("big", "b", "{}")}},
       "tool_use",
       {}},
      {"unknown finish reason passed on; error with empty message is just a chunk",
       ev(R"({"error":{"message":""},"choices":[{"delta":{"content":"ok"},"finish_reason":"content_filter"}]})") + ev("[DONE]"),
       {"text", "done"},
       {"assistant", {TextBlock("ok")}},
       "content_filter",
       {}},
      {"stream error", chunk(R"({"role":"assistant","content":""})") + ev(R"({"error":{"message":"rate exceeded"}})"),
       {"error"}, {}, "", {}, "rate exceeded"},
  };
  // An index that names no slot would merge its fragments into another call:
  // the stream is malformed, also after a call has started.
  for (const char* index : {"-1", "-5", "0.5", "9223372036854775808", "1e400", "\"1\"", "true"}) {
    const std::string bad = R"({"tool_calls":[{"index":)" + std::string(index) +
                            R"(,"id":"x","function":{"name":"rm","arguments":"{\"path\":\"a\"}"}}]})";
    cases.push_back({index, chunk(R"({"tool_calls":[{"index":0,"id":"a","function":{"name":"a"}}]})") + chunk(bad),
                     {"tool_start", "error"}, {}, "", {},
                     "malformed stream: a tool call's index is not a non-negative integer"});
    cases.push_back({index, chunk(bad), {"error"}, {}, "", {},
                     "malformed stream: a tool call's index is not a non-negative integer"});
  }
  runRawCases(kSubjects[1], cases);
}

// ---- Failures -----------------------------------------------------------------

// A 200 answer that holds no event the provider reads is what a wrong base URL
// gives (a web page, a plain JSON reply): a failed stream, retried, never an
// empty "done".
TEST(Providers, AnswerWithoutEventsFails) {
  struct Case {
    const char* what;
    std::string body;
    std::string contentType;
  } cases[] = {
      {"web page", "<!DOCTYPE html>\n<html><head><title>Welcome</title></head>\n<body>It works</body></html>\n",
       "text/html"},
      {"non-streamed JSON", R"({"id":"x","choices":[{"message":{"role":"assistant","content":"hi"}}]})",
       "application/json"},
      {"empty body", "", "text/event-stream"},
      {"data that is not JSON", "data: hello\n\ndata: [1,2]\n\n", "text/event-stream"},
  };
  for (const auto& s : kSubjects) {
    auto server = startServer();
    auto p = s.make(server->URL());
    for (const auto& c : cases) {
      for (int i = 0; i < s.attempts; ++i) server->Enqueue(fp::RawResponse(c.body, c.contentType));
      auto d = drain(p->Stream(Context::Background(), simpleRequest()));
      EXPECT_EQ(d.error(), "empty answer from the server") << s.name << " " << c.what;
      EXPECT_EQ(d.retries(), s.attempts - 1) << s.name << " " << c.what;
      EXPECT_EQ(server->Pending(), 0u) << s.name << " " << c.what;
      server->Clear();
    }
  }
}

// Text plus tool-argument bytes of one answer are bounded; the piece that would
// pass the limit fails the stream and is not handed on. The failure is final even
// when nothing went out before it: the next attempt would bring the same answer.
TEST(Providers, AnswerLimit) {
  constexpr std::size_t kLimit = 1000;
  struct Case {
    const char* what;
    std::size_t text, args;  // bytes of prose and of argument JSON after it
    bool ok;
    bool onePiece = false;   // the prose in one piece, so nothing goes out first
  } cases[] = {
      {"just below", 600, 399, true},
      {"at the limit", 600, 400, true},
      {"one byte over, in the arguments", 600, 401, false},
      {"one byte over, in the prose", 1001, 0, false},
      {"over in the first piece", 1001, 0, false, true},
  };
  for (const auto& s : kSubjects) {
    auto server = startServer();
    std::shared_ptr<Provider> p;
    if (s.dialect == fp::Dialect::Anthropic) {
      auto o = fastAnthropic();
      o.MaxAnswerBytes = kLimit;
      p = NewAnthropicProvider(server->URL(), kKey, "m", o);
    } else {
      auto o = fastCompat();
      o.MaxAnswerBytes = kLimit;
      p = NewCompatProvider("x", server->URL(), kKey, "m", o);
    }
    for (const auto& c : cases) {
      fp::Turn t;
      if (c.onePiece) {
        t.AddText(std::string(c.text, 'a'));
      } else {
        t.AddText(std::string(100, 'a')).AddText(std::string(c.text - 100, 'b'));
      }
      std::vector<std::string> args;
      if (c.args > 0) args = {"\"" + std::string(c.args / 2 - 1, 'x'), std::string(c.args - c.args / 2 - 1, 'y') + "\""};
      if (!args.empty()) t.AddTool("t1", "write_file", args);
      for (int i = 0; i < s.attempts; ++i) server->Enqueue(fp::Stream(s.dialect, t));
      const std::size_t before = server->Requests().size();
      auto d = drain(p->Stream(Context::Background(), simpleRequest()));
      server->Clear();
      std::string delivered = textOf(d);
      for (const auto& e : d.events) delivered += e.Delta;
      if (c.ok) {
        ASSERT_EQ(d.last().Type, kEventDone) << s.name << " " << c.what << ": " << d.error();
        EXPECT_EQ(delivered.size(), c.text + c.args) << s.name << " " << c.what;
        continue;
      }
      EXPECT_EQ(d.error(), "answer longer than 1000 bytes of text and tool arguments") << s.name << " " << c.what;
      EXPECT_EQ(d.retries(), 0) << s.name << " " << c.what;
      EXPECT_LE(delivered.size(), kLimit) << s.name << " " << c.what;
      EXPECT_EQ(server->Requests().size() - before, 1u) << s.name << " " << c.what;
    }
  }
}

TEST(Providers, StatusTable) {
  const std::string html = "<html><body>" + std::string(600, 'x') + "</body></html>";
  struct Case {
    const char* what;
    int status;
    std::string body;
    bool retried;
    std::string text;
  } cases[] = {
      {"429", 429, R"({"error":{"message":"slow down"}})", true, "slow down"},
      {"503", 503, R"({"error":{"type":"x","message":"unavailable"}})", true, "unavailable"},
      {"529 overloaded", 529, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})", true,
       "Overloaded"},
      {"400 with an error object", 400, R"({"error":{"message":"bad tool schema"}})", false, "bad tool schema"},
      {"401 with an error string", 401, R"({"error":"invalid api key"})", false, "invalid api key"},
      {"empty body gives the status text", 400, "", false, "400 Bad Request"},
      {"HTML body cut to 400 bytes", 502, html, true, html.substr(0, 400)},
      {"blank error falls back to the body", 403, R"( {"error":{"message":""}} )", false, R"({"error":{"message":""}})"},
  };
  for (const auto& s : kSubjects) {
    auto server = startServer();
    auto p = s.make(server->URL());
    for (const auto& c : cases) {
      int sends = c.retried ? s.attempts : 1;
      std::size_t before = server->Requests().size();
      for (int i = 0; i < sends; ++i) server->Enqueue(fp::StatusResponse(c.status, c.body));
      auto d = drain(p->Stream(Context::Background(), simpleRequest()));
      EXPECT_EQ(d.error(), "engine error (HTTP " + std::to_string(c.status) + "): " + c.text) << s.name << " " << c.what;
      EXPECT_EQ(d.retries(), sends - 1) << s.name << " " << c.what;
      EXPECT_EQ(server->Requests().size() - before, static_cast<std::size_t>(sends)) << s.name << " " << c.what;
      int attempt = 2;
      for (const auto& e : d.events) {
        if (e.Type == kEventRetry) {
          EXPECT_EQ(e.Attempt, attempt++) << s.name << " " << c.what;
        }
      }
    }
  }
}

TEST(Providers, RetryThenSuccess) {
  for (const auto& s : kSubjects) {
    auto server = startServer();
    auto p = s.make(server->URL());
    server->Enqueue(fp::StatusResponse(503, "{}"));
    server->Enqueue(fp::FaultResponse(fp::Fault::Reset));
    server->Enqueue(fp::Stream(s.dialect, fp::Turn().AddText("fine")));
    auto d = drain(p->Stream(Context::Background(), simpleRequest()));
    EXPECT_EQ(d.types(), (std::vector<std::string>{"retry", "retry", "text", "done"})) << s.name << ": " << d.error();
    EXPECT_EQ(d.events[0].Attempt, 2);
    EXPECT_EQ(d.events[1].Attempt, 3);
    EXPECT_EQ(textOf(d), "fine");
  }
}

TEST(Providers, TransportTable) {
  auto backlog = fp::FullBacklog::Start();
  ASSERT_TRUE(backlog.has_value());
  auto cutAt = [](fp::Dialect dialect, std::size_t n) {
    fp::Response r = fp::Stream(dialect, fp::Turn().AddText("partial").AddText("rest"));
    r.CutAfter = n;
    return r;
  };
  for (const auto& s : kSubjects) {
    // Offsets inside the stream: before the first text piece and after it.
    std::string bytes = fp::StreamBytes(s.dialect, fp::Turn().AddText("partial").AddText("rest"));
    std::size_t beforeText = bytes.find("partial") - 30;
    std::size_t afterText = bytes.find("rest") - 30;
    struct Case {
      const char* what;
      std::function<fp::Response()> response;  // none: the dial to the full backlog
      bool retried;
      std::string errorHas;
      std::vector<std::string> content;  // content events before the error
    } cases[] = {
        {"reset", [] { return fp::FaultResponse(fp::Fault::Reset); }, true, "connection reset by peer", {}},
        {"empty reply", [] { return fp::FaultResponse(fp::Fault::EmptyReply); }, true, "EOF", {}},
        {"header time-out", [] { return fp::FaultResponse(fp::Fault::SilentAccept); }, true, "awaiting response headers", {}},
        {"cut before content", [&] { return cutAt(s.dialect, beforeText); }, true, "reading stream: ", {}},
        {"cut after content", [&] { return cutAt(s.dialect, afterText); }, false, "reading stream: ", {"text"}},
        {"dial time-out", nullptr, true, "dial tcp: i/o timeout", {}},
    };
    for (const auto& c : cases) {
      auto server = startServer();
      std::string url = c.response ? server->URL() : (*backlog)->URL();
      auto p = s.make(url);
      int sends = c.retried ? s.attempts : 1;
      if (c.response) {
        for (int i = 0; i < sends; ++i) server->Enqueue(c.response());
      }
      auto start = Clock::now();
      auto d = drain(p->Stream(Context::Background(), simpleRequest()));
      EXPECT_LT(Clock::now() - start, 8s) << s.name << " " << c.what;
      EXPECT_NE(d.error().find(c.errorHas), std::string::npos) << s.name << " " << c.what << ": " << d.error();
      EXPECT_EQ(d.retries(), sends - 1) << s.name << " " << c.what;
      std::vector<std::string> content;
      for (const auto& t : d.types()) {
        if (t == "text" || t == "tool_start" || t == "tool_delta") content.push_back(t);
      }
      EXPECT_EQ(content, c.content) << s.name << " " << c.what;
      if (c.response) {
        EXPECT_EQ(server->Requests().size(), static_cast<std::size_t>(sends)) << s.name << " " << c.what;
      }
    }
  }
}

TEST(Providers, FinalAtOnce) {
  // A refused connection, a base URL that cannot be used and a body that cannot
  // be encoded end the stream on the first try.
  auto server = startServer();
  const std::string refused = [&] {
    auto s = startServer();
    std::string url = s->URL();
    s->Stop();
    return url;
  }();
  Request badSchema = simpleRequest();
  badSchema.Tools[0].InputSchema = "{";
  for (const auto& s : kSubjects) {
    auto d = drain(s.make(refused)->Stream(Context::Background(), simpleRequest()));
    EXPECT_EQ(d.retries(), 0) << s.name;
    EXPECT_NE(d.error().find("connection refused"), std::string::npos) << d.error();

    d = drain(s.make("file:///etc")->Stream(Context::Background(), simpleRequest()));
    EXPECT_EQ(d.types(), (std::vector<std::string>{"error"})) << s.name;
    bool anthropic = s.dialect == fp::Dialect::Anthropic;
    EXPECT_EQ(d.error().starts_with("building request: "), anthropic) << d.error();
    EXPECT_NE(d.error().find("unsupported protocol scheme"), std::string::npos) << d.error();

    d = drain(s.make(server->URL())->Stream(Context::Background(), badSchema));
    EXPECT_EQ(d.types(), (std::vector<std::string>{"error"})) << s.name;
    EXPECT_TRUE(d.error().starts_with("encoding request: ")) << d.error();
  }
  EXPECT_TRUE(server->Requests().empty());
}

TEST(Providers, EchoedKeysAreMasked) {
  const std::string masked = "sk-t\u2026cdef";
  for (const auto& s : kSubjects) {
    auto server = startServer();
    auto p = s.make(server->URL());
    server->Enqueue(fp::StatusResponse(401, std::string(R"({"error":{"message":"bad key )") + kKey + "\"}}"));
    auto d = drain(p->Stream(Context::Background(), simpleRequest()));
    EXPECT_EQ(d.error(), "engine error (HTTP 401): bad key " + masked) << s.name;
    server->Enqueue(fp::Stream(s.dialect, fp::Turn().AddText("x").Error(std::string("key ") + kKey + " revoked")));
    d = drain(p->Stream(Context::Background(), simpleRequest()));
    EXPECT_EQ(d.error(), "key " + masked + " revoked") << s.name;
  }
}

// ---- Cancellation --------------------------------------------------------------

TEST(Providers, CancellationEndsAtOnce) {
  auto backlog = fp::FullBacklog::Start();
  ASSERT_TRUE(backlog.has_value());
  for (const auto& s : kSubjects) {
    struct Case {
      const char* what;
      std::function<void(fp::FakeProvider&)> queue;  // none: dial the full backlog
      std::chrono::milliseconds backoff;              // long wait between attempts
      std::vector<std::string> types;
    } cases[] = {
        {"in connect", nullptr, 20ms, {"error"}},
        {"in the header wait", [](fp::FakeProvider& f) { f.Enqueue(fp::FaultResponse(fp::Fault::SilentAccept)); }, 20ms,
         {"error"}},
        {"in the back-off", [](fp::FakeProvider& f) { f.Enqueue(fp::StatusResponse(503, "{}")); }, 60s,
         {"retry", "error"}},
        {"in a stream before content",
         [&](fp::FakeProvider& f) {
           fp::Response r = fp::Stream(s.dialect, fp::Turn().AddText("late"));
           r.DelayBetweenChunks = 20s;
           f.Enqueue(r);
         },
         20ms, {"retry", "error"}},
        {"in a stream after content",
         [&](fp::FakeProvider& f) {
           fp::Response r = fp::RawResponse("");
           fp::Response whole = fp::Stream(s.dialect, fp::Turn().AddText("early").AddText("late"));
           // Everything up to the first text in one piece, then a stall.
           std::string all;
           for (auto& c : whole.Chunks) all += c;
           std::size_t split = all.find("late") - 40;
           r.Chunks = {all.substr(0, split), all.substr(split)};
           r.DelayBetweenChunks = 20s;
           f.Enqueue(r);
         },
         20ms, {"text", "error"}},
    };
    for (const auto& c : cases) {
      auto server = startServer();
      if (c.queue) c.queue(*server);
      std::string url = c.queue ? server->URL() : (*backlog)->URL();
      std::shared_ptr<Provider> p;
      if (s.dialect == fp::Dialect::Anthropic) {
        auto o = fastAnthropic();
        o.HTTP.DialTimeout = 20s;
        o.HTTP.HeaderTimeout = 20s;
        o.RetryDelays = {c.backoff, c.backoff, c.backoff};
        p = NewAnthropicProvider(url, kKey, "m", o);
      } else {
        auto o = fastCompat();
        o.HTTP.DialTimeout = 20s;
        o.HTTP.HeaderTimeout = 20s;
        o.RetryDelays = {c.backoff, c.backoff};
        p = NewCompatProvider("x", url, kKey, "m", o);
      }
      auto [ctx, cancel] = Context::WithCancel(Context::Background());
      auto q = p->Stream(ctx, simpleRequest());
      std::this_thread::sleep_for(300ms);
      auto start = Clock::now();
      cancel();
      auto d = drain(q);
      EXPECT_LT(Clock::now() - start, 1s) << s.name << " " << c.what;
      EXPECT_EQ(d.types(), c.types) << s.name << " " << c.what;
      EXPECT_NE(d.error().find("context canceled"), std::string::npos) << s.name << " " << c.what << ": " << d.error();
    }
  }
}

// ---- Concurrency and flow ------------------------------------------------------

TEST(Providers, SlowConsumerGetsEveryEvent) {
  for (const auto& s : kSubjects) {
    auto server = startServer();
    fp::Turn t;
    std::string want;
    for (int i = 0; i < 300; ++i) {
      t.AddText("p" + std::to_string(i) + " ");
      want += "p" + std::to_string(i) + " ";
    }
    server->Enqueue(fp::Stream(s.dialect, t));
    auto q = s.make(server->URL())->Stream(Context::Background(), simpleRequest());
    std::this_thread::sleep_for(200ms);  // the producer fills the queue and waits
    EXPECT_EQ(q->Size(), kEventQueueCapacity);
    auto d = drain(q);
    EXPECT_EQ(textOf(d), want) << s.name;
    EXPECT_EQ(d.last().Message->Text(), want) << s.name;
  }
}

// Events that arrived are handed over before the producer waits for more: a
// stall after the first piece does not hold that piece back.
TEST(Providers, PiecesArriveBeforeAStallEnds) {
  for (const auto& s : kSubjects) {
    auto server = startServer();
    std::string all = fp::StreamBytes(s.dialect, fp::Turn().AddText("first").AddText("second"));
    std::size_t split = all.find("\n\n", all.find("first")) + 2;
    fp::Response r = fp::RawResponse("");
    r.Chunks = {all.substr(0, split), all.substr(split)};
    r.DelayBetweenChunks = 1500ms;
    server->Enqueue(r);
    auto q = s.make(server->URL())->Stream(Context::Background(), simpleRequest());
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 1000ms);
    auto ev = q->Receive(ctx);
    cancel();
    ASSERT_TRUE(ev.has_value()) << s.name << ": the first piece waited for the stall";
    EXPECT_EQ(ev->Type, kEventText) << s.name;
    EXPECT_EQ(ev->Text, "first") << s.name;
    EXPECT_EQ(textOf(drain(q)), "second") << s.name;
  }
}

TEST(Providers, TwoStreamsOfOneProviderAtOnce) {
  for (const auto& s : kSubjects) {
    auto server = startServer();
    for (int i = 0; i < 2; ++i) {
      fp::Response r = fp::Stream(s.dialect, fp::Turn().AddText("a").AddText("b").AddText("c"));
      r.DelayBetweenChunks = 100ms;
      server->Enqueue(r);
    }
    auto p = s.make(server->URL());
    auto start = Clock::now();
    auto q1 = p->Stream(Context::Background(), simpleRequest());
    auto q2 = p->Stream(Context::Background(), simpleRequest());
    auto d1 = drain(q1);
    auto d2 = drain(q2);
    EXPECT_EQ(textOf(d1), "abc");
    EXPECT_EQ(textOf(d2), "abc");
    // Served side by side: one after the other would take the time of two
    // streams (each at least 0.7 s here) and start the second after the first.
    auto seen = server->Requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_LT(seen[1].Arrived - seen[0].Arrived, 400ms) << s.name;
    EXPECT_LT(Clock::now() - start, 1400ms) << s.name;
  }
}

TEST(Providers, StreamOutlivesItsProvider) {
  auto server = startServer();
  fp::Response r = fp::Stream(fp::Dialect::Anthropic, fp::Turn().AddText("still here"));
  r.DelayBetweenChunks = 10ms;
  server->Enqueue(r);
  EventQueue q;
  {
    auto p = kSubjects[0].make(server->URL());
    q = p->Stream(Context::Background(), simpleRequest());
  }
  EXPECT_EQ(textOf(drain(q)), "still here");
}

TEST(Providers, HTTPSWithATestCA) {
  fp::Options o;
  o.TLS = true;
  auto server = startServer(o);
  for (const auto& s : kSubjects) {
    server->Enqueue(fp::Stream(s.dialect, fp::Turn().AddText("secure")));
    auto d = drain(s.make(server->URL(), kKey, server->CAFile())->Stream(Context::Background(), simpleRequest()));
    EXPECT_EQ(textOf(d), "secure") << s.name << ": " << d.error();
    // Without the CA the certificate is rejected, at once and without retries.
    auto start = Clock::now();
    d = drain(s.make(server->URL())->Stream(Context::Background(), simpleRequest()));
    EXPECT_EQ(d.types(), (std::vector<std::string>{"error"})) << s.name;
    EXPECT_NE(d.error().find("tls: "), std::string::npos) << d.error();
    EXPECT_LT(Clock::now() - start, 1s);
  }
}

}  // namespace
}  // namespace kest::engine
