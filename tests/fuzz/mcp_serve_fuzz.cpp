// The MCP server's serving loop on any bytes from a client. Serving ends, with
// success, once the input ends; everything written is whole lines, each one
// JSON-RPC 2.0: a response with an id and either a result or an error object, a
// request or notification of the server's own, or a batch of responses.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "fuzz/fuzz_util.h"
#include "mcp/server.h"

namespace {

using kest::JsonValue;

// A server with what a client can reach through every method: a tool whose input
// schema has each kind of check, tools that fail and throw, and a prompt with a
// required argument.
const kest::mcp::Server& server() {
  // Built on the first call and never deleted, so each input in the process is served by this one
  // object and no destructor runs for it at exit.
  static const kest::mcp::Server* s = [] {
    auto* srv = new kest::mcp::Server({"fuzz", "1.0"}, "Instructions.");
    kest::mcp::Schema input = kest::mcp::Schema::Object();
    // Only text is required: {"text":"hi","n":10,"mode":"b"} fits, while an n of 11 or a mode of
    // "c" lies outside what is declared.
    input.Required("text", kest::mcp::Schema::String())
        .Property("n", kest::mcp::Schema::Integer().Minimum(0).Maximum(10))
        .Property("mode", kest::mcp::Schema::String().Enum({"a", "b"}))
        .Property("tags", kest::mcp::Schema::Array(kest::mcp::Schema::String()).Nullable())
        .Property("extra", kest::mcp::Schema::Map(kest::mcp::Schema::Number()));
    kest::mcp::Schema output = kest::mcp::Schema::Object();
    output.Required("echo", kest::mcp::Schema::String());
    (void)srv->AddTool({.name = "echo",
                        .title = "Echo",
                        .description = "Gives the text back.",
                        .input = input,
                        .output = output,
                        .annotations = {},
                        .handler = [](const kest::mcp::ToolCall& call) -> kest::Result<JsonValue> {
                          return JsonValue::Object().Set("echo", call.Arguments().GetString("text"));
                        }});
    (void)srv->AddTool({.name = "fail",
                        .title = {},
                        .description = "Fails.",
                        .input = kest::mcp::Schema::Object(),
                        .output = {},
                        .annotations = {},
                        .handler = [](const kest::mcp::ToolCall&) -> kest::Result<JsonValue> {
                          // The escape byte puts a control character into the failure's text;
                          // whatever the server writes of it must still parse in checkFrame.
                          return kest::Fail(kest::Error("failed \x1b[31m on purpose"));
                        }});
    (void)srv->AddTool({.name = "throw",
                        .title = {},
                        .description = "Throws.",
                        .input = kest::mcp::Schema::Object(),
                        .output = {},
                        .annotations = {},
                        .handler = [](const kest::mcp::ToolCall&) -> kest::Result<JsonValue> {
                          // Nothing in the fuzz target catches this, so an exception that got out
                          // of Serve would end the run before its output is checked.
                          throw std::runtime_error("thrown");
                        }});
    (void)srv->AddPrompt({.name = "greet",
                          .title = {},
                          .description = "Greets.",
                          .arguments = {{"name", "Who", true}},
                          .handler = [](const kest::mcp::PromptArguments& args)
                              -> kest::Result<kest::mcp::PromptResult> {
                            auto it = args.find("name");
                            // Tested here although the argument is declared required, because the
                            // next line dereferences the iterator.
                            if (it == args.end()) return kest::Fail(kest::Error("name is required"));
                            return kest::mcp::PromptResult{"A greeting", {{"user", "Hello " + it->second}}};
                          }});
    return srv;
  }();
  return *s;
}

// A file in memory holding data, read from its start.
int memoryFile(std::string_view data) {
  const int fd = ::memfd_create("fuzz", MFD_CLOEXEC);
  KEST_FUZZ_CHECK(fd >= 0);
  std::size_t off = 0;
  // A write may take fewer bytes than asked, so the rest is offered again from off. Empty data
  // skips the loop, which is how the empty output file is made.
  while (off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    KEST_FUZZ_CHECK(n > 0);
    off += static_cast<std::size_t>(n);
  }
  // Writing leaves the offset at the end of the data; without the rewind the server would see the
  // end of input at once.
  KEST_FUZZ_CHECK(::lseek(fd, 0, SEEK_SET) == 0);
  return fd;
}

// Rewinds first, since the server's writes through the same descriptor moved its offset to the
// end.
std::string readAll(int fd) {
  KEST_FUZZ_CHECK(::lseek(fd, 0, SEEK_SET) == 0);
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// JSON-RPC answers with a null id when the request's own id could not be read, so null counts as
// an id here.
bool isID(const JsonValue& id) { return id.IsString() || id.IsNumber() || id.IsNull(); }

void checkResponse(const JsonValue& v) {
  KEST_FUZZ_CHECK(v.IsObject());
  KEST_FUZZ_CHECK(v.GetString("jsonrpc") == "2.0");
  const JsonValue* id = v.FindExact("id");
  KEST_FUZZ_CHECK(id != nullptr && isID(*id));
  const JsonValue* result = v.FindExact("result");
  const JsonValue* error = v.FindExact("error");
  // True for exactly one of the two: both present or both absent makes the sides equal and fails.
  KEST_FUZZ_CHECK((result == nullptr) != (error == nullptr));
  if (result != nullptr) KEST_FUZZ_CHECK(result->IsObject());
  if (error != nullptr) {
    KEST_FUZZ_CHECK(error->IsObject());
    const JsonValue* code = error->FindExact("code");
    KEST_FUZZ_CHECK(code != nullptr && code->AsInt64().has_value());
    const JsonValue* message = error->FindExact("message");
    KEST_FUZZ_CHECK(message != nullptr && message->IsString());
  }
}

void checkFrame(std::string_view line) {
  auto v = kest::ParseJson(line);
  KEST_FUZZ_CHECK(v.has_value());
  if (v->IsArray()) {
    // JSON-RPC has no empty batch. Items go straight to checkResponse, so a request or
    // notification without a result or error fails inside a batch.
    KEST_FUZZ_CHECK(v->Size() > 0);
    for (const JsonValue& item : v->Items()) checkResponse(item);
    return;
  }
  KEST_FUZZ_CHECK(v->IsObject());
  // Looked for before the response check, because a request or notification carries neither result
  // nor error and would fail there.
  if (const JsonValue* method = v->FindExact("method")) {
    // The server's own request or notification.
    KEST_FUZZ_CHECK(method->IsString());
    KEST_FUZZ_CHECK(v->GetString("jsonrpc") == "2.0");
    return;
  }
  checkResponse(*v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int in = memoryFile(kest::fuzz::AsText(data, size));
  const int out = memoryFile({});
  kest::mcp::ServeOptions options;
  options.max_line_bytes = 4096;  // small, so that the fuzzer reaches the bounds
  options.max_message_values = 64;
  options.max_calls_in_flight = 2;
  const kest::Status served = server().Serve(kest::Context::Background(), in, out, options);
  // However malformed the client's bytes are, they may not turn into a failure of Serve itself.
  KEST_FUZZ_CHECK(served.has_value());
  const std::string written = readAll(out);
  ::close(in);
  ::close(out);
  // The loop below sees only text that ends in a newline, so a cut last line would go unchecked
  // without this. Nothing written is fine, as for an empty input.
  KEST_FUZZ_CHECK(written.empty() || written.back() == '\n');
  std::size_t start = 0;
  // For "ab\ncd\n" nl is 2, then 5, giving "ab" and "cd"; start is then 6 and the search ends. A
  // blank line gives an empty frame, which fails to parse.
  for (std::size_t nl; (nl = written.find('\n', start)) != std::string::npos; start = nl + 1) {
    checkFrame(std::string_view(written).substr(start, nl - start));
  }
  return 0;
}
