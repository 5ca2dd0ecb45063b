/*
 * Runs the MCP server against a scripted client and checks the exact JSON that comes back. Most
 * tests build a Peer, which puts Serve on a thread of its own between two pipes; the test body
 * then writes request lines and reads frames with a deadline, and Finish joins the thread and
 * hands over its status. The fixture registers the tools and the prompt those tests call, and
 * keeps the state the handlers share with the test body: a call counter, a cancel flag and a
 * one-shot gate that holds a call in flight. The last two tests need no pipes: they drive ToolCall
 * through a channel with a fixed answer, and call the registration functions directly.
 */
#include "mcp/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kest::mcp {
namespace {

using namespace std::chrono_literals;

// Bad JSON fails the test here and yields a default value, so the caller goes on to its own checks
// instead of reading an empty result.
JsonValue parse(std::string_view text) {
  auto v = ParseJson(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : JsonValue();
}

// The client end of a served connection: the server runs Serve on a thread over
// two pipes, the test writes lines and reads frames.
class Peer {
 public:
  // Keeps a reference to the server, which must therefore outlive the Peer; options and ctx are
  // copied into the thread. The pipe checks are EXPECT because gtest's ASSERT macros return from
  // the function, which a constructor does not allow.
  explicit Peer(const Server& server, ServeOptions options = {}, Context ctx = Context::Background()) {
    // Index 0 of a pipe is its read end and index 1 its write end, so the server gets in[0] and
    // out[1] and the test keeps in[1] and out[0].
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    in_w_ = in[1];
    out_r_ = out[0];
    // Started in the constructor body, when status_ has already been initialised although it is
    // declared after thread_; the thread writes to it.
    thread_ = std::thread([this, &server, options, ctx, r = in[0], w = out[1]] {
      // Written without a lock: Finish reads status_ after the join, which orders the two. The two
      // closes that follow let the test see end of output once Serve has returned.
      status_ = server.Serve(ctx, r, w, options);
      ::close(r);
      ::close(w);
    });
  }
  // A failed ASSERT can leave a test before Finish. Destroying a joinable std::thread ends the
  // process, so the destructor closes the input, which makes Serve finish, and joins.
  ~Peer() {
    if (thread_.joinable()) Finish();
    if (out_r_ >= 0) ::close(out_r_);
  }

  // A blocking pipe write can take fewer bytes than asked, hence the loop. A line larger than the
  // pipe's buffer also needs the server to keep reading, or Send blocks. ASSERT_GT leaves Send
  // alone, not the calling test.
  void Send(std::string_view line) {
    std::string data(line);
    data.push_back('\n');
    std::size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::write(in_w_, data.data() + off, data.size() - off);
      ASSERT_GT(n, 0);
      off += static_cast<std::size_t>(n);
    }
  }

  // The next output line; empty at end of output or after the timeout.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = 5s) {
    // Set once, so a frame that arrives in many pieces has to be complete within the one timeout.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Looks in the buffer before polling, because a single read can bring several frames; the
      // later ones are then handed out without touching the pipe.
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      // The cast cuts off fractions of a millisecond, so the last round can poll with 0, which
      // still picks up data that is already there.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() < 0) return std::nullopt;
      pollfd pfd{out_r_, POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[65536];
      ssize_t n = ::read(out_r_, chunk, sizeof chunk);
      // At end of output, bytes without a closing newline stay in buf_ and are not returned as a
      // frame.
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // A missing frame is recorded as a failure and replaced by a default value, so a test fails on
  // its checks rather than on an empty optional.
  JsonValue Read(std::chrono::milliseconds timeout = 5s) {
    auto line = ReadLine(timeout);
    EXPECT_TRUE(line.has_value()) << "no frame";
    return line ? parse(*line) : JsonValue();
  }

  // Sends a request and reads the next frame.
  JsonValue Call(int id, std::string_view method, std::string_view params = "{}") {
    // Method and params go in unescaped, so params must be valid JSON already. A cut or odd
    // request has to go through Send instead.
    Send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + std::string(method) + R"(","params":)" +
         std::string(params) + "}");
    // The id is not matched. With another call in flight, its response or a request from the
    // server could come first, so tests use Call at points where the next frame is known.
    return Read();
  }

  // Uses id 0 and pastes capabilities in as raw JSON; the roots tests pass theirs here to decide
  // whether the server may ask the client.
  JsonValue Initialize(std::string_view version, std::string_view capabilities = "{}") {
    return Call(0, "initialize",
                R"({"protocolVersion":")" + std::string(version) + R"(","capabilities":)" + std::string(capabilities) +
                    R"(,"clientInfo":{"name":"test","version":"1"}})");
  }

  // Can be called twice: the -1 makes the second call do nothing. Finish relies on that, as does a
  // test that closes the input early.
  void CloseInput() {
    if (in_w_ >= 0) ::close(in_w_);
    in_w_ = -1;
  }
  void CloseOutput() {
    ::close(out_r_);
    // Keeps the destructor from closing a descriptor number that may belong to something else by
    // then.
    out_r_ = -1;
  }

  // Closes the input (unless told not to) and waits for Serve.
  Status Finish(bool close_input = true) {
    // With close_input false the join waits for Serve to end for some other reason, such as a
    // cancelled context or a broken output. If it does not, the test hangs here.
    if (close_input) CloseInput();
    thread_.join();
    // Frees the write end when it was kept open through the join; otherwise it does nothing.
    CloseInput();
    return status_;
  }

 private:
  int in_w_ = -1;
  int out_r_ = -1;
  // Bytes read from the server but not yet returned as a line.
  std::string buf_;
  std::thread thread_;
  // What Serve returned; valid once the thread has been joined.
  Status status_;
};

int64_t errorCode(const JsonValue& frame) { return frame.GetObject("error").GetInt("code"); }
std::string errorMessage(const JsonValue& frame) { return frame.GetObject("error").GetString("message"); }

// A server with tools that show each path of a call.
class ServerTest : public ::testing::Test {
 protected:
  // The empty title is why the initialize test expects a serverInfo with name and version but no
  // title.
  ServerTest() : server_({"test-server", "1.2.3", ""}, "Use the tools wisely.") {
    // Count is optional in the output because the handler copies it over when the caller sent one.
    Schema echo_out = Schema::Object().Required("text", Schema::String()).Property("count", Schema::Integer());
    EXPECT_TRUE(server_
                    .AddTool({"echo", "Echo", "Repeats the text.",
                              Schema::Object()
                                  .Required("text", Schema::String("what to repeat"))
                                  .Property("count", Schema::Integer())
                                  .Property("tags", Schema::Array(Schema::String())),
                              echo_out, ToolAnnotations{"Echo it", true, std::nullopt, false, std::nullopt},
                              [this](const ToolCall& call) -> Result<JsonValue> {
                                // Counts entries into the handler, so a test can tell a call
                                // refused by the checks from one that ran. Atomic because handlers
                                // run on the server's worker threads.
                                ++echo_calls_;
                                JsonValue out = JsonValue::Object().Set("text", call.Arguments().GetString("text"));
                                if (const JsonValue* n = call.Arguments().FindExact("count")) out.Set("count", *n);
                                return out;
                              }})
                    .has_value());
    // The plain failure path: the error's text becomes the one text item of an isError result.
    EXPECT_TRUE(server_
                    .AddTool({"fail",
                              "",
                              "",
                              Schema::Object(),
                              std::nullopt,
                              {},
                              [](const ToolCall&) -> Result<JsonValue> { return Fail("boom: it broke"); }})
                    .has_value());
    EXPECT_TRUE(server_
                    .AddTool({"bad_output",
                              "",
                              "",
                              Schema::Object(),
                              Schema::Object().Required("n", Schema::Integer()),
                              {},
                              [](const ToolCall&) -> Result<JsonValue> {
                                // Deliberately breaks the output schema, which asks for an
                                // integer; the caller gets an isError result instead of this
                                // record.
                                return JsonValue::Object().Set("n", "not a number");
                              }})
                    .has_value());
    EXPECT_TRUE(server_
                    .AddTool({"throws",
                              "",
                              "",
                              Schema::Object(),
                              std::nullopt,
                              {},
                              [](const ToolCall&) -> Result<JsonValue> { throw std::runtime_error("kaput"); }})
                    .has_value());
    // As a handler whose helper thread found no memory: the helper's exception
    // comes out on the handler's thread.
    EXPECT_TRUE(server_
                    .AddTool({"starved",
                              "",
                              "",
                              Schema::Object(),
                              std::nullopt,
                              {},
                              [](const ToolCall&) -> Result<JsonValue> { throw std::bad_alloc(); }})
                    .has_value());
    // Waits for the gate (or for its context to end), then answers.
    EXPECT_TRUE(server_
                    .AddTool({"wait",
                              "",
                              "",
                              Schema::Object(),
                              std::nullopt,
                              {},
                              [this](const ToolCall& call) -> Result<JsonValue> {
                                // Waits in steps of 10ms rather than blocking on the gate, since
                                // the future cannot be woken by the context. A cancelled call thus
                                // ends within about one step.
                                while (gate_.wait_for(10ms) != std::future_status::ready) {
                                  if (call.Ctx().Done()) {
                                    // Set before returning, so that a test which sees the flag
                                    // knows the handler noticed the end of its context, not just
                                    // that the call went away.
                                    saw_cancel_ = true;
                                    return Fail("cancelled");
                                  }
                                }
                                return JsonValue::Object().Set("waited", true);
                              }})
                    .has_value());
    EXPECT_TRUE(server_
                    .AddTool({"roots",
                              "",
                              "",
                              Schema::Object().Required("limit_ms", Schema::Integer()),
                              std::nullopt,
                              {},
                              [](const ToolCall& call) -> Result<JsonValue> {
                                // The input schema requires limit_ms, so FindExact finds it by the
                                // time the handler runs; an argument check that let its absence
                                // through would make this a null dereference.
                                auto ms = *call.Arguments().FindExact("limit_ms")->AsInt64();
                                auto roots = call.ListRoots(std::chrono::milliseconds(ms));
                                // Hands the error on unchanged, which lets the tests read the
                                // exact text of ListRoots from the tool result.
                                if (!roots) return std::unexpected(roots.error());
                                JsonValue list = JsonValue::Array();
                                for (const auto& r : *roots) list.Push(r.uri + "|" + r.name);
                                return JsonValue::Object().Set("roots", std::move(list));
                              }})
                    .has_value());
    EXPECT_TRUE(server_
                    .AddPrompt({"greet",
                                "Greeting",
                                "Says hello.",
                                {{"who", "whom to greet", true}, {"tone", "", false}},
                                [](const PromptArguments& args) -> Result<PromptResult> {
                                  auto who = args.find("who");
                                  if (who != args.end() && who->second == "nobody") return Fail("nobody to greet");
                                  std::string name = who == args.end() ? "<none>" : who->second;
                                  return PromptResult{"A greeting", {{"user", "Say hello to " + name}}};
                                }})
                    .has_value());
  }

  // May run once per test, as a second set_value on a promise throws. A test that starts the wait
  // tool must open the gate or end the call's context, or Serve keeps waiting for it.
  void Open() { release_.set_value(); }

  // The handlers capture this, so they use the members below from worker threads. A Peer is local
  // to the test body and joins before the fixture is destroyed, which keeps those members alive
  // long enough.
  Server server_;
  std::atomic<int> echo_calls_ = 0;
  std::atomic<bool> saw_cancel_ = false;
  std::promise<void> release_;
  // Initialised from release_, so it has to be declared after it. Shared, because several calls
  // may wait on the same gate.
  std::shared_future<void> gate_ = release_.get_future().share();
};

TEST_F(ServerTest, InitializeNegotiatesTheVersion) {
  struct Case {
    const char* requested;
    const char* answered;
  };
  // A supported version comes back as sent. An unknown one gets the latest, whether it is newer,
  // like 2025-11-25, or empty.
  const Case cases[] = {
      {"2025-06-18", "2025-06-18"}, {"2025-03-26", "2025-03-26"}, {"2024-11-05", "2024-11-05"},
      {"2025-11-25", "2025-06-18"}, {"2099-01-01", "2025-06-18"}, {"", "2025-06-18"},
  };
  Peer peer(server_);
  for (const auto& c : cases) {
    // Initialize is repeated on one connection, so the cases also show that a later one is
    // answered by its own version and not by the first.
    JsonValue got = peer.Initialize(c.requested);
    EXPECT_EQ(got.GetObject("result").GetString("protocolVersion"), c.answered) << c.requested;
  }
  // No protocolVersion at all is answered like an unsupported one. The string id and the
  // whole-frame comparison pin down the member order as well.
  peer.Send(R"({"jsonrpc":"2.0","id":"s","method":"initialize","params":{}})");
  EXPECT_EQ(WriteJson(peer.Read()),
            R"({"jsonrpc":"2.0","id":"s","result":{"protocolVersion":"2025-06-18",)"
            R"("capabilities":{"prompts":{},"tools":{}},"serverInfo":{"name":"test-server","version":"1.2.3"},)"
            R"("instructions":"Use the tools wisely."}})");
  EXPECT_TRUE(peer.Finish().has_value());
}

TEST_F(ServerTest, BatchesOnlyInA20250326Session) {
  Peer peer(server_);
  // Five items but four answers: the ping, the echo call, an error for the unknown method and an
  // error for the bare 7. The notification gets none.
  const char* batch =
      R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","method":"notifications/initialized"},)"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"text":"x"}}},)"
      R"({"jsonrpc":"2.0","id":3,"method":"nope"},7])";
  // Before initialize and in the other versions a batch is an invalid request.
  for (const char* version : {"", "2025-06-18", "2024-11-05"}) {
    // The empty string stands for the round before initialize, so that round sends the batch on a
    // fresh connection.
    if (*version) peer.Initialize(version);
    peer.Send(batch);
    // A refused batch gets one error object for the whole line, with a null id, rather than an
    // array of errors.
    JsonValue got = peer.Read();
    EXPECT_EQ(errorCode(got), kInvalidRequest) << version;
    EXPECT_TRUE(got.FindExact("id")->IsNull());
  }
  // No item of the three refused batches may have run, although the echo call among them is valid
  // by itself.
  EXPECT_EQ(echo_calls_, 0);

  peer.Initialize("2025-03-26");
  peer.Send(batch);
  JsonValue got = peer.Read();
  ASSERT_TRUE(got.IsArray()) << WriteJson(got);
  ASSERT_EQ(got.Size(), 4u);
  // Keyed by the id's JSON text so that the checks do not depend on the order inside the array.
  // The bare 7 has no id to echo and lands under "null".
  std::map<std::string, JsonValue> by_id;
  for (const auto& r : got.Items()) by_id[WriteJson(*r.FindExact("id"))] = r;
  EXPECT_EQ(WriteJson(by_id["1"]), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  EXPECT_EQ(by_id["2"].GetObject("result").GetObject("structuredContent").GetString("text"), "x");
  EXPECT_EQ(errorCode(by_id["3"]), kMethodNotFound);
  EXPECT_EQ(errorCode(by_id["null"]), kInvalidRequest);

  // Notifications only (and a stray response): no answer at all.
  peer.Send(R"([{"jsonrpc":"2.0","method":"notifications/initialized"},{"jsonrpc":"2.0","id":99,"result":{}}])");
  // An empty array is an invalid request. An answer to the silent batch before it would be read
  // here first and fail the check.
  peer.Send("[]");
  EXPECT_EQ(errorCode(peer.Read()), kInvalidRequest);
  // initialize may not hide in a batch.
  peer.Send(R"([{"jsonrpc":"2.0","id":5,"method":"initialize","params":{"protocolVersion":"2025-06-18"}}])");
  got = peer.Read();
  ASSERT_TRUE(got.IsArray());
  // The error sits inside an array, so the batch as such was accepted and just this item refused.
  EXPECT_EQ(errorCode(got.Items()[0]), kInvalidRequest);
  EXPECT_TRUE(peer.Finish().has_value());
}

TEST_F(ServerTest, ProtocolErrors) {
  Peer peer(server_);
  peer.Initialize("2025-06-18");

  // Both closing braces are missing. The id 1 is in the text, but a line that does not parse has
  // no usable id, hence the null below.
  peer.Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo")");  // cut short
  JsonValue got = peer.Read();
  EXPECT_EQ(errorCode(got), kParseError);
  EXPECT_TRUE(got.FindExact("id")->IsNull());

  got = peer.Call(2, "resources/list");
  EXPECT_EQ(WriteJson(got),
            R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"method not found: resources/list"}})");

  // Unknown notifications, blank lines and answers to nothing we asked are ignored.
  peer.Send(R"({"jsonrpc":"2.0","method":"notifications/whatever","params":{"x":1}})");
  peer.Send("   ");
  peer.Send(R"({"jsonrpc":"2.0","id":12345,"result":{"roots":[]}})");

  // Without the jsonrpc member the request is invalid, yet its id can be read and is echoed. This
  // read also proves that the three ignored lines above left no frame behind.
  peer.Send(R"({"id":3,"method":"ping"})");
  got = peer.Read();
  EXPECT_EQ(errorCode(got), kInvalidRequest);
  EXPECT_EQ(got.GetInt("id"), 3);
  peer.Send(R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})");
  EXPECT_EQ(errorCode(peer.Read()), kInvalidRequest);
  peer.Send(R"("just a string")");
  EXPECT_EQ(errorCode(peer.Read()), kInvalidRequest);
  got = peer.Call(4, "tools/call", "[1]");
  EXPECT_EQ(errorCode(got), kInvalidParams);

  // The id comes back exactly as sent.
  peer.Send(R"({"jsonrpc":"2.0","id":1.50,"method":"ping"})");
  // Compared as raw text: a parsed comparison could hide 1.50 turning into 1.5.
  EXPECT_EQ(peer.ReadLine(), R"({"jsonrpc":"2.0","id":1.50,"result":{}})");
  EXPECT_TRUE(peer.Finish().has_value());
}

TEST_F(ServerTest, InvalidToolCallsNeverReachTheHandler) {
  struct Case {
    const char* params;
    const char* message;
  };
  // Absent and null arguments give the same message because null counts as {}. Names are
  // case-sensitive, so "Text" is unknown, and tags[0] shows that the path points at the failing
  // item.
  const Case cases[] = {
      {R"({"name":"nope","arguments":{}})", R"(unknown tool "nope")"},
      {R"({"arguments":{}})", "tools/call: missing tool name"},
      {R"({"name":"echo"})", R"(invalid arguments for tool "echo": missing required property "text")"},
      {R"({"name":"echo","arguments":null})", R"(invalid arguments for tool "echo": missing required property "text")"},
      {R"({"name":"echo","arguments":{"text":"a","extra":1}})",
       R"(invalid arguments for tool "echo": unknown property "extra")"},
      {R"({"name":"echo","arguments":{"Text":"a"}})", R"(invalid arguments for tool "echo": unknown property "Text")"},
      {R"({"name":"echo","arguments":{"text":5}})",
       R"(invalid arguments for tool "echo": property "text" must be a string, not a number)"},
      {R"({"name":"echo","arguments":{"text":"a","count":"2"}})",
       R"(invalid arguments for tool "echo": property "count" must be an integer, not a string)"},
      {R"({"name":"echo","arguments":{"text":"a","tags":[1]}})",
       R"(invalid arguments for tool "echo": property "tags[0]" must be a string, not a number)"},
      {R"({"name":"echo","arguments":["a"]})",
       R"(invalid arguments for tool "echo": arguments must be an object, not array)"},
  };
  Peer peer(server_);
  peer.Initialize("2025-06-18");
  int id = 10;
  for (const auto& c : cases) {
    JsonValue got = peer.Call(id, "tools/call", c.params);
    EXPECT_EQ(got.GetInt("id"), id);
    EXPECT_EQ(errorCode(got), kInvalidParams) << c.params;
    EXPECT_EQ(errorMessage(got), c.message) << c.params;
    ++id;
  }
  EXPECT_EQ(echo_calls_, 0);
  // Lists may be null.
  JsonValue got = peer.Call(id, "tools/call", R"({"name":"echo","arguments":{"text":"a","tags":null}})");
  EXPECT_FALSE(got.GetObject("result").GetBool("isError"));
  EXPECT_EQ(echo_calls_, 1);
  EXPECT_TRUE(peer.Finish().has_value());
}

TEST_F(ServerTest, ToolResultShapes) {
  Peer peer(server_);
  peer.Initialize("2025-06-18");
  struct Case {
    const char* params;
    const char* result;
  };
  const Case cases[] = {
      {R"({"name":"echo","arguments":{"text":"<hi>\n","count":3}})",
       R"({"content":[{"type":"text","text":"{\"text\":\"\\u003chi\\u003e\\n\",\"count\":3}"}],)"
       R"("structuredContent":{"text":"\u003chi\u003e\n","count":3}})"},
      {R"({"name":"fail"})", R"({"content":[{"type":"text","text":"boom: it broke"}],"isError":true})"},
      {R"({"name":"bad_output","arguments":{}})",
       R"({"content":[{"type":"text","text":"tool \"bad_output\" produced output that does not match its output schema: )"
       R"(property \"n\" must be an integer, not a string"}],"isError":true})"},
      {R"({"name":"throws"})", R"({"content":[{"type":"text","text":"internal error: kaput"}],"isError":true})"},
      {R"({"name":"starved"})", R"({"content":[{"type":"text","text":"out of memory"}],"isError":true})"},
      {R"({"name":"echo","arguments":{"text":"after","count":1}})",
       R"({"content":[{"type":"text","text":"{\"text\":\"after\",\"count\":1}"}],)"
       R"("structuredContent":{"text":"after","count":1}})"},
  };
  int id = 1;
  for (const auto& c : cases) {
    JsonValue got = peer.Call(id++, "tools/call", c.params);
    EXPECT_EQ(WriteJson(got.GetObject("result")), c.result) << c.params;
  }
  // The text item is the structured record itself.
  JsonValue got = peer.Call(id, "tools/call", R"({"name":"echo","arguments":{"text":"same"}})");
  const JsonValue& result = got.GetObject("result");
  // Parses the text back and compares values, so the two forms must agree in content and not just
  // look alike.
  EXPECT_EQ(parse(result.GetArray("content")[0].GetString("text")), *result.FindExact("structuredContent"));
  EXPECT_TRUE(peer.Finish().has_value());
}

TEST_F(ServerTest, ListsToolsAndPrompts) {
  Peer peer(server_);
  // Takes the array by value, since the frame Call returns is a temporary that is gone after this
  // statement.
  JsonArray tools = peer.Call(1, "tools/list").GetObject("result").GetArray("tools");
  ASSERT_EQ(tools.size(), 7u);
  // An annotation hint set to false is listed, while one left as nullopt is omitted: echo shows
  // idempotentHint false and no trace of the two unset hints.
  EXPECT_EQ(WriteJson(tools[0]),
            R"({"name":"echo","title":"Echo","description":"Repeats the text.",)"
            R"("inputSchema":{"type":"object","properties":{"text":{"type":"string","description":"what to repeat"},)"
            R"("count":{"type":"integer"},"tags":{"type":["null","array"],"items":{"type":"string"}}},)"
            R"("required":["text"],"additionalProperties":false},)"
            R"("outputSchema":{"type":"object","properties":{"text":{"type":"string"},"count":{"type":"integer"}},)"
            R"("required":["text"],"additionalProperties":false},)"
            R"("annotations":{"title":"Echo it","readOnlyHint":true,"idempotentHint":false}})");
  // No title, description, output schema or annotations: none are listed.
  EXPECT_EQ(WriteJson(tools[1]),
            R"({"name":"fail","inputSchema":{"type":"object","properties":{},"additionalProperties":false}})");

  // The same rule for prompts: the empty description of tone is left out, but required is written
  // even when false.
  EXPECT_EQ(WriteJson(peer.Call(2, "prompts/list").GetObject("result")),
            R"({"prompts":[{"name":"greet","title":"Greeting","description":"Says hello.","arguments":[)"
            R"({"name":"who","description":"whom to greet","required":true},{"name":"tone","required":false}]}]})");
  EXPECT_TRUE(peer.Finish().has_value());
}

TEST_F(ServerTest, GetsPrompts) {
  Peer peer(server_);
  EXPECT_EQ(
      WriteJson(peer.Call(1, "prompts/get", R"({"name":"greet","arguments":{"who":"Ann"}})").GetObject("result")),
      R"({"description":"A greeting","messages":[{"role":"user","content":{"type":"text","text":"Say hello to Ann"}}]})");
  // A missing argument reaches the handler, which decides.
  EXPECT_EQ(peer.Call(2, "prompts/get", R"({"name":"greet"})")
                .GetObject("result")
                .GetArray("messages")[0]
                .GetObject("content")
                .GetString("text"),
            "Say hello to <none>");
  struct Case {
    const char* params;
    const char* message;
  };
  // An error from the prompt's handler comes back as an invalid-params error with the handler's
  // own text, unlike a tool's error, which travels inside a successful response.
  const Case cases[] = {
      {R"({"name":"nope"})", R"(unknown prompt "nope")"},
      {R"({"name":"greet","arguments":{"who":1}})",
       R"(invalid arguments for prompt "greet": argument "who" must be a string)"},
      {R"({"name":"greet","arguments":{"who":"nobody"}})", "nobody to greet"},
  };
  int id = 3;
  for (const auto& c : cases) {
    JsonValue got = peer.Call(id++, "prompts/get", c.params);
    EXPECT_EQ(errorCode(got), kInvalidParams) << c.params;
    EXPECT_EQ(errorMessage(got), c.message);
  }
  EXPECT_TRUE(peer.Finish().has_value());
}

TEST_F(ServerTest, LineOverTheCapIsRefusedAndServingGoesOn) {
  Peer peer(server_, ServeOptions{.max_line_bytes = 4096});
  // About 1 MiB against a cap of 4096 bytes. The server has to read on to the newline: if it
  // stopped, Send would block on the full pipe, and a wrong restart would break the ping below.
  peer.Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"text":")" +
            std::string(1 << 20, 'x') + R"("}}})");
  JsonValue got = peer.Read();
  EXPECT_EQ(errorCode(got), kInvalidRequest);
  EXPECT_TRUE(got.FindExact("id")->IsNull());
  EXPECT_EQ(errorMessage(got), "request too large: a line exceeds 4096 bytes");
  EXPECT_EQ(WriteJson(peer.Call(2, "ping")), R"({"jsonrpc":"2.0","id":2,"result":{}})");
  EXPECT_EQ(echo_calls_, 0);
  EXPECT_TRUE(peer.Finish().has_value());
}

// A message's parsed form costs far more than its text, so the number of values
// in one message is bounded; commas and brackets inside strings do not count.
TEST_F(ServerTest, MessageWithTooManyValuesIsRefusedAndServingGoesOn) {
  // By the counting rule the request has nine values before its tags: the outer object, jsonrpc,
  // id, method, params, name, arguments, text and tags. Twelve items make 21, over the limit of
  // 12; the two items of the second request make 11.
  Peer peer(server_, ServeOptions{.max_message_values = 12});
  std::string tags;
  for (int i = 0; i < 12; ++i) tags += std::string(i ? "," : "") + "\"t\"";
  peer.Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"text":"x",)"
            R"("tags":[)" + tags + "]}}}");
  JsonValue got = peer.Read();
  EXPECT_EQ(errorCode(got), kInvalidRequest);
  EXPECT_TRUE(got.FindExact("id")->IsNull());
  EXPECT_EQ(errorMessage(got), "request too large: a message holds more than 12 JSON values");
  EXPECT_EQ(echo_calls_, 0);

  // Eleven values, and strings full of what would be structure outside them.
  const std::string text = R"(a,[b],{c},\\\",[,{)";
  got = peer.Call(2, "tools/call", R"({"name":"echo","arguments":{"text":")" + text + R"(","tags":["x","y"]}})");
  EXPECT_EQ(got.GetObject("result").GetObject("structuredContent").GetString("text"), R"(a,[b],{c},\",[,{)");
  EXPECT_EQ(echo_calls_, 1);
  EXPECT_TRUE(peer.Finish().has_value());
}

TEST(ServerLimitsTest, LargestCheckpointRequestReachesTheTool) {
  // 200 messages of 128 KiB whose quotes double in size when escaped: ~51 MiB.
  Server server({"s", "1"});
  // The handler captures this by reference. Peer is declared later and so joins its thread before
  // seen is destroyed.
  std::atomic<std::size_t> seen = 0;
  Schema message = Schema::Object().Required("role", Schema::String()).Required("text", Schema::String());
  ASSERT_TRUE(server
                  .AddTool({"save",
                            "",
                            "",
                            Schema::Object().Required("messages", Schema::Array(message)),
                            std::nullopt,
                            {},
                            [&](const ToolCall& call) -> Result<JsonValue> {
                              seen = call.Arguments().FindExact("messages")->Size();
                              return JsonValue::Object();
                            }})
                  .has_value());
  // A quote escapes to two bytes, so 131072 of them become 262144, and 200 messages hold 52428800
  // bytes of escaped text.
  std::string text;
  for (int i = 0; i < 128 * 1024; ++i) text += '"';
  std::string escaped;
  AppendJsonString(escaped, text);
  std::string line =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"save","arguments":{"messages":[)";
  for (int i = 0; i < 200; ++i) {
    if (i > 0) line += ',';
    line += R"({"role":"user","text":)" + escaped + "}";
  }
  line += "]}}}";
  // 50 MiB is exactly those 52428800 bytes, and the structure around them pushes the line over. If
  // the escaping got shorter, the test would stop here instead of passing on a smaller request.
  ASSERT_GT(line.size(), std::size_t{50} << 20);
  // Default options, so the line and value limits tried are the ones a real server starts with.
  Peer peer(server);
  peer.Send(line);
  // Longer than the usual 5s, as the server has tens of MiB to parse and check before it answers.
  JsonValue got = peer.Read(30s);
  EXPECT_FALSE(got.GetObject("result").GetBool("isError")) << WriteJson(got).substr(0, 300);
  EXPECT_EQ(seen, 200u);
  EXPECT_TRUE(peer.Finish().has_value());
}

TEST_F(ServerTest, RootsAnswered) {
  Peer peer(server_);
  peer.Initialize("2025-06-18", R"({"roots":{"listChanged":true}})");
  peer.Send(
      R"({"jsonrpc":"2.0","id":"call","method":"tools/call","params":{"name":"roots","arguments":{"limit_ms":5000}}})");
  // The next frame is the server's own request, not the response to "call", which cannot come
  // until the client has answered.
  JsonValue request = peer.Read();
  EXPECT_EQ(request.GetString("method"), "roots/list");
  EXPECT_EQ(request.FindExact("params"), nullptr);
  // The reader still answers other requests while the tool waits.
  EXPECT_EQ(WriteJson(peer.Call(7, "ping")), R"({"jsonrpc":"2.0","id":7,"result":{}})");
  // Copies the id as JSON text, so the test assumes nothing about what kind of id the server
  // picks.
  peer.Send(R"({"jsonrpc":"2.0","id":)" + WriteJson(*request.FindExact("id")) +
            R"(,"result":{"roots":[{"uri":"file:///work/app","name":"app"},{"uri":"file:///x"}]}})");
  JsonValue got = peer.Read();
  EXPECT_EQ(got.GetString("id"), "call");
  EXPECT_EQ(WriteJson(got.GetObject("result").GetObject("structuredContent")),
            R"({"roots":["file:///work/app|app","file:///x|"]})");

  // A JSON-RPC error from the client is the tool's error.
  peer.Send(
      R"({"jsonrpc":"2.0","id":"c2","method":"tools/call","params":{"name":"roots","arguments":{"limit_ms":5000}}})");
  request = peer.Read();
  peer.Send(R"({"jsonrpc":"2.0","id":)" + WriteJson(*request.FindExact("id")) +
            R"(,"error":{"code":-32603,"message":"no roots here"}})");
  // The client's message reaches the tool result with the method name in front; the error code is
  // not part of it.
  EXPECT_EQ(peer.Read().GetObject("result").GetArray("content")[0].GetString("text"), "roots/list: no roots here");
  EXPECT_TRUE(peer.Finish().has_value());
}

TEST_F(ServerTest, RootsTimeOutAndALateAnswerIsIgnored) {
  Peer peer(server_);
  peer.Initialize("2025-06-18", R"({"roots":{}})");
  peer.Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"roots","arguments":{"limit_ms":100}}})");
  JsonValue request = peer.Read();
  ASSERT_EQ(request.GetString("method"), "roots/list");
  std::string rid = WriteJson(*request.FindExact("id"));
  // On a timeout the client is first told that the request is cancelled, under the request's own
  // id, and then gets the tool's result.
  EXPECT_EQ(WriteJson(peer.Read()), R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" +
                                        rid + R"(,"reason":"timed out"}})");
  JsonValue got = peer.Read();
  EXPECT_EQ(WriteJson(got.GetObject("result")),
            R"({"content":[{"type":"text","text":"roots/list: no answer within 100ms"}],"isError":true})");
  // Nobody waits for this id any more. The ping that follows must get the very next frame, so the
  // late answer neither produced output nor stopped the server.
  peer.Send(R"({"jsonrpc":"2.0","id":)" + rid + R"(,"result":{"roots":[]}})");
  EXPECT_EQ(WriteJson(peer.Call(2, "ping")), R"({"jsonrpc":"2.0","id":2,"result":{}})");
  EXPECT_TRUE(peer.Finish().has_value());
}

TEST_F(ServerTest, RootsNeedTheClientCapability) {
  Peer peer(server_);
  // Declares a capability, but not roots. The tool result is the first frame after initialize, so
  // no roots/list was sent.
  peer.Initialize("2025-06-18", R"({"sampling":{}})");
  JsonValue got = peer.Call(1, "tools/call", R"({"name":"roots","arguments":{"limit_ms":5000}})");
  EXPECT_EQ(got.GetObject("result").GetArray("content")[0].GetString("text"),
            "client did not declare the roots capability");
  EXPECT_TRUE(peer.Finish().has_value());
}

TEST_F(ServerTest, EndOfInputWaitsForCallsInFlight) {
  Peer peer(server_);
  peer.Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"wait"}})");
  peer.CloseInput();
  // Gives the server time to reach end of input while the call is still held at the gate.
  std::this_thread::sleep_for(100ms);
  Open();
  EXPECT_TRUE(peer.Finish().has_value());
  // Read after the server has gone: a pipe keeps its data once the writer closes. This works
  // because the frame fits in the pipe's buffer; a larger one would block the server and the join
  // in Finish.
  EXPECT_EQ(WriteJson(peer.Read()),
            R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"{\"waited\":true}"}],)"
            R"("structuredContent":{"waited":true}}})");
  EXPECT_FALSE(saw_cancel_);
}

// The drain context (a shutdown signal) stops reading at once but lets the calls
// in flight finish and answer; then serving ends as at end of input.
TEST_F(ServerTest, DrainFinishesCallsInFlightAndReadsNoMore) {
  auto [drain, stopReading] = Context::WithCancel(Context::Background());
  Peer peer(server_, ServeOptions{.drain = drain});
  peer.Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"wait"}})");
  // Lines are read in order, so an answered ping proves that the wait call was read before the
  // drain context ends.
  EXPECT_EQ(peer.Call(2, "ping").GetInt("id"), 2);
  stopReading();
  std::this_thread::sleep_for(50ms);
  // The write still succeeds, since the server's read end stays open until Serve returns, and
  // Serve is waiting for call 1.
  peer.Send(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
  Open();
  // The input stays open, so Serve can return here because of the drain context and not because of
  // end of input.
  EXPECT_TRUE(peer.Finish(/*close_input=*/false).has_value());
  EXPECT_EQ(peer.Read().GetObject("result").GetObject("structuredContent").GetBool("waited"), true);
  EXPECT_FALSE(saw_cancel_);
  EXPECT_EQ(peer.ReadLine(100ms), std::nullopt);  // the later ping was never read
}

TEST_F(ServerTest, EndOfInputEndsAWaitForRoots) {
  Peer peer(server_);
  peer.Initialize("2025-06-18", R"({"roots":{}})");
  peer.Send(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"roots","arguments":{"limit_ms":60000}}})");
  EXPECT_EQ(peer.Read().GetString("method"), "roots/list");
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(peer.Finish().has_value());
  // The tool would wait 60 seconds by its own limit; ending in under 5 shows that closing the
  // input is what ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(peer.Read().GetObject("result").GetArray("content")[0].GetString("text"),
            "roots/list: the client closed the connection");
}

TEST_F(ServerTest, ResponsesLeaveAsCallsFinish) {
  Peer peer(server_);
  peer.Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"wait"}})");
  // Call 1 is held at the gate, so the next frame must be that of call 2, sent later.
  EXPECT_EQ(peer.Call(2, "tools/call", R"({"name":"echo","arguments":{"text":"quick"}})").GetInt("id"), 2);
  Open();
  EXPECT_EQ(peer.Read().GetInt("id"), 1);
  EXPECT_TRUE(peer.Finish().has_value());
}

TEST_F(ServerTest, ReaderWaitsForAFreeSlotBeyondTheLimit) {
  Peer peer(server_, ServeOptions{.max_calls_in_flight = 1});
  peer.Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"wait"}})");
  peer.Send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"text":"x"}}})");
  peer.Send(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
  // Call 1 has the one slot, so the reader is stuck with call 2 and has not got to the ping, which
  // needs no slot itself.
  EXPECT_EQ(peer.ReadLine(100ms), std::nullopt);  // the reader waits with call 2
  Open();
  std::set<int64_t> ids;
  for (int i = 0; i < 3; ++i) ids.insert(peer.Read().GetInt("id"));
  // A set, because once the gate is open the test does not fix the order of the three answers.
  EXPECT_EQ(ids, (std::set<int64_t>{1, 2, 3}));
  EXPECT_TRUE(peer.Finish().has_value());
}

TEST_F(ServerTest, CancelledCallEndsItsContextAndIsNotAnswered) {
  Peer peer(server_);
  peer.Send(R"({"jsonrpc":"2.0","id":"w","method":"tools/call","params":{"name":"wait"}})");
  peer.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"w","reason":"user"}})");
  // Polls for at most 500 times 10ms, about 5 seconds, so a cancel that gets lost fails the test
  // instead of hanging it.
  for (int i = 0; i < 500 && !saw_cancel_; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(saw_cancel_);
  EXPECT_EQ(peer.Call(2, "ping").GetInt("id"), 2);
  EXPECT_TRUE(peer.Finish().has_value());
  // Finish has waited for the cancelled call, so silence here means that no late response was sent
  // for it either.
  EXPECT_EQ(peer.ReadLine(100ms), std::nullopt);
}

TEST_F(ServerTest, VanishedClientIsAnErrorNotASignal) {
  Peer peer(server_);
  // Shows that Serve is running before the output goes away, so the failure comes from a later
  // write and not from start-up.
  EXPECT_EQ(peer.Call(1, "ping").GetInt("id"), 1);
  peer.CloseOutput();
  // The server finds out by writing: its answer to this ping goes to a pipe without a reader.
  peer.Send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  auto status = peer.Finish(false);  // ends on its own: the input is still open
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "sending to the client: write: broken pipe");
}

TEST_F(ServerTest, CancelledContextStopsServing) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // This context goes to Serve itself, not to options.drain, so its end is an error and cancels
  // running calls instead of letting them finish.
  Peer peer(server_, {}, ctx);
  peer.Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"wait"}})");
  // Lets the call start first; if it had not, no handler would be there to set saw_cancel_.
  std::this_thread::sleep_for(50ms);
  cancel();
  auto status = peer.Finish(false);
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(IsContextCanceled(status.error()));
  EXPECT_TRUE(saw_cancel_);
}

// A channel that gives a fixed answer, as a handler test would use.
class FixedChannel : public ClientChannel {
 public:
  explicit FixedChannel(Result<JsonValue> answer) : answer_(std::move(answer)) {}
  Result<JsonValue> Request(std::string_view method, const JsonValue&, std::chrono::milliseconds,
                            const Context&) override {
    // Records the request before answering, so a test can check both that the client was asked and
    // that it was not.
    methods.emplace_back(method);
    return answer_;
  }
  std::vector<std::string> methods;

 private:
  Result<JsonValue> answer_;
};

TEST(ToolCallTest, ListRootsReadsTheAnswer) {
  struct Case {
    const char* answer;
    const char* want;  // roots as uri|name, or the error
  };
  // An empty list is a valid answer, a missing one is not, and an object in place of the list
  // counts as missing. Extra members of a root are ignored and a missing name becomes empty.
  const Case cases[] = {
      {R"({"roots":[{"uri":"file:///a","name":"a"},{"uri":"file:///b","extra":1}]})", "file:///a|a file:///b|"},
      {R"({"roots":[]})", ""},
      {R"({})", "roots/list: the answer has no roots list"},
      {R"({"roots":{"uri":"file:///a"}})", "roots/list: the answer has no roots list"},
      {R"({"roots":[{"name":"a"}]})", "roots/list: a root has no uri"},
      {R"({"roots":[{"uri":7}]})", "roots/list: a root has no uri"},
  };
  // Declares the roots capability, without which ListRoots would fail before using the channel.
  ClientSession client{"2025-06-18", parse(R"({"roots":{}})"), JsonValue()};
  for (const auto& c : cases) {
    // Made anew for each case, so methods holds the requests of this case alone and the check
    // below means exactly one request.
    FixedChannel channel(parse(c.answer));
    ToolCall call("t", JsonValue::Object(), client, Context::Background(), &channel);
    auto roots = call.ListRoots(500ms);
    std::string got;
    if (roots) {
      for (const auto& r : *roots) got += (got.empty() ? "" : " ") + r.uri + "|" + r.name;
    } else {
      got = roots.error().message();
    }
    EXPECT_EQ(got, c.want) << c.answer;
    EXPECT_EQ(channel.methods, std::vector<std::string>{"roots/list"});
  }
  // Without the capability the client is never asked.
  FixedChannel channel(parse(R"({"roots":[]})"));
  ToolCall call("t", JsonValue::Object(), ClientSession{}, Context::Background(), &channel);
  // The channel holds a valid answer, so the failure can come from nothing but the undeclared
  // capability.
  EXPECT_FALSE(call.ListRoots(500ms).has_value());
  EXPECT_TRUE(channel.methods.empty());
}

TEST(ServerRegistrationTest, RefusesBadTools) {
  Server server({"s", "1"});
  // A working handler, so each tool below is refused for the one thing that is wrong with it.
  auto ok = [](const ToolCall&) -> Result<JsonValue> { return JsonValue::Object(); };
  EXPECT_TRUE(server.AddTool({"a", "", "", Schema::Object(), std::nullopt, {}, ok}).has_value());
  // The same definition as the line above, so the name alone is the reason for refusal.
  EXPECT_EQ(server.AddTool({"a", "", "", Schema::Object(), std::nullopt, {}, ok}).error().message(),
            R"(adding tool "a": already added)");
  EXPECT_EQ(server.AddTool({"b", "", "", Schema::String(), std::nullopt, {}, ok}).error().message(),
            R"(adding tool "b": input schema must be an object record)");
  EXPECT_EQ(server.AddTool({"c", "", "", Schema::Object(), Schema::Array(Schema::String()), {}, ok}).error().message(),
            R"(adding tool "c": output schema must be an object record)");
  EXPECT_EQ(server.AddTool({"d", "", "", Schema::Object(), std::nullopt, {}, nullptr}).error().message(),
            R"(adding tool "d": no handler)");
  // Without prompts, none are announced.
  EXPECT_EQ(WriteJson(server.InitializeResult("2025-06-18")),
            R"({"protocolVersion":"2025-06-18","capabilities":{"tools":{}},"serverInfo":{"name":"s","version":"1"}})");
}

}  // namespace
}  // namespace kest::mcp
