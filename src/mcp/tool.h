// What a server offers (tools and prompts) and what a tool handler gets to work
// with: its arguments, what the client declared about itself, a context that ends
// when the call is abandoned, and a way to ask the client questions (its roots).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "mcp/schema.h"

namespace kest::mcp {

// What the client said about itself in `initialize`.
struct ClientSession {
  std::string protocol_version;  // the version this server answered with
  JsonValue capabilities;        // the client's capabilities object as sent
  JsonValue info;                // clientInfo as sent (name, version, ...)

  // True when the client declared the `roots` capability.
  bool HasRoots() const;
};

// Requests from the server to the client. The serving loop provides one; tests of
// handlers may pass their own.
class ClientChannel {
 public:
  virtual ~ClientChannel() = default;
  // Sends the request (a null params leaves them out) and waits for the answer
  // until limit has passed or ctx ends. Gives the answer's `result`; a JSON-RPC
  // error from the client, a timeout (errc::timed_out) or a closed connection is
  // an error. On a timeout the client is told with notifications/cancelled; an
  // answer that arrives after the wait gave up is dropped.
  virtual Result<JsonValue> Request(std::string_view method, const JsonValue& params, std::chrono::milliseconds limit,
                                    const Context& ctx) = 0;
};

struct Root {
  std::string uri;
  std::string name;  // empty when the client gave none
};

// One tool invocation as its handler sees it.
class ToolCall {
 public:
  ToolCall(std::string tool, JsonValue arguments, ClientSession client, Context ctx, ClientChannel* channel);

  const std::string& ToolName() const { return tool_; }
  // The arguments object, already checked against the tool's input schema. Keys
  // are matched exactly: read them with FindExact.
  const JsonValue& Arguments() const { return arguments_; }
  const ClientSession& Client() const { return client_; }
  // Ends when the client cancels the call or the server stops serving.
  const Context& Ctx() const { return ctx_; }

  // Asks the client for its roots and waits at most limit. Fails at once when the
  // client did not declare the roots capability.
  Result<std::vector<Root>> ListRoots(std::chrono::milliseconds limit) const;

 private:
  std::string tool_;
  JsonValue arguments_;
  ClientSession client_;
  Context ctx_;
  ClientChannel* channel_;
};

// A handler gives either the structured result (a JSON object, checked against the
// output schema before it is sent) or an error whose text goes to the client as
// the result of a failed call.
using ToolHandler = std::function<Result<JsonValue>(const ToolCall&)>;

// Hints for clients; a hint that is not set is left out.
struct ToolAnnotations {
  std::string title;
  std::optional<bool> read_only;
  std::optional<bool> destructive;
  std::optional<bool> idempotent;
  std::optional<bool> open_world;

  bool Empty() const { return title.empty() && !read_only && !destructive && !idempotent && !open_world; }
};

struct Tool {
  std::string name;
  std::string title;  // empty: the tool has no title of its own
  std::string description;
  Schema input = Schema::Object();  // must be an object schema
  std::optional<Schema> output;     // an object schema when set
  ToolAnnotations annotations;
  ToolHandler handler;
};

struct PromptArgument {
  std::string name;
  std::string description;
  bool required = false;  // advertised to the client; the handler enforces it
};

struct PromptMessage {
  std::string role;  // "user" or "assistant"
  std::string text;
};

struct PromptResult {
  std::string description;
  std::vector<PromptMessage> messages;
};

using PromptArguments = std::map<std::string, std::string, std::less<>>;
// A handler error is answered as invalid params (-32602) with its text.
using PromptHandler = std::function<Result<PromptResult>(const PromptArguments&)>;

struct Prompt {
  std::string name;
  std::string title;
  std::string description;
  std::vector<PromptArgument> arguments;
  PromptHandler handler;
};

}  // namespace kest::mcp
