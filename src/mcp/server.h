// An MCP server over a pair of file descriptors (standard input and output by
// default): newline-delimited JSON-RPC 2.0, tools and prompts, and server-to-client
// requests such as roots/list.
//
// The output carries protocol frames and nothing else, each written whole under
// one lock. The reader keeps reading while tool handlers run on worker threads, so
// a handler can wait for the client's answer to a request of its own; responses
// therefore leave in the order the calls finish. At end of input the server waits
// for the calls in flight, sends their results, and Serve returns success.
//
// When no thread can be started (a limit on the user's processes), a call waits
// for a worker that still runs to be free, and the reader reads on; with none
// running, the call runs on the reader, which then reads nothing until it is done
// (a request of the handler's own to the client times out). Every call is answered.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "mcp/jsonrpc.h"
#include "mcp/schema.h"
#include "mcp/tool.h"

namespace kest::mcp {

// The protocol versions this server speaks, newest first. 2025-11-25 is not among
// them: it turns invalid tool arguments into tool results, and this server answers
// them as protocol errors.
inline constexpr std::string_view kProtocolVersions[] = {"2025-06-18", "2025-03-26", "2024-11-05"};
inline constexpr std::string_view kLatestProtocolVersion = kProtocolVersions[0];
// The only version that has JSON-RPC batches.
inline constexpr std::string_view kBatchProtocolVersion = "2025-03-26";

// The answer to a client's protocolVersion: the same version when supported,
// otherwise the latest one.
std::string_view NegotiateProtocolVersion(std::string_view requested);

// A line longer than this is refused with an error (id null) and skipped. Large
// enough that every request a tool checks itself reaches its check: 201 messages
// of 128 KiB of text in which every byte is a control character escaped as \u00xx
// (six bytes) come to about 158 MiB.
inline constexpr std::size_t kDefaultMaxLineBytes = std::size_t{192} << 20;

struct Implementation {
  std::string name;
  std::string version;
  std::string title = {};  // optional
};

// One message may hold at most this many JSON values (every object, array,
// member value and array item counts); a line with more is refused with an error
// (id null) before it is parsed, since its parsed form costs some 45 bytes a value.
// Far above any request a tool takes: the largest, a kest_save_session one over its
// limit of 200 messages, holds about 600.
inline constexpr std::size_t kDefaultMaxMessageValues = 100000;

struct ServeOptions {
  std::size_t max_line_bytes = kDefaultMaxLineBytes;
  std::size_t max_message_values = kDefaultMaxMessageValues;
  // When this context ends the server stops reading and finishes as at end of
  // input: the calls in flight answer, then Serve returns success. A shutdown
  // signal ends it, so that no call is cut off in the middle of a write.
  Context drain = Context::Background();
  // Tool calls running at once. Beyond this the reader waits for a free slot and
  // reads nothing meanwhile, so a call waiting for a client answer then gets it
  // only once a slot frees up (or its own time limit ends the wait).
  std::size_t max_calls_in_flight = 64;
};

class Server {
 public:
  explicit Server(Implementation implementation, std::string instructions = {});

  // Registration, before serving. Tools and prompts are listed in the order added.
  // Fails on an empty or duplicate name, a missing handler, or an input or output
  // schema that is not an object record.
  Status AddTool(Tool tool);
  Status AddPrompt(Prompt prompt);

  const Implementation& implementation() const { return implementation_; }
  const std::string& instructions() const { return instructions_; }
  const std::vector<Tool>& tools() const { return tools_; }
  const std::vector<Prompt>& prompts() const { return prompts_; }
  const Tool* FindTool(std::string_view name) const;
  const Prompt* FindPrompt(std::string_view name) const;

  // The results of the methods, as sent inside the JSON-RPC response.
  JsonValue InitializeResult(std::string_view protocol_version) const;
  JsonValue ToolsListResult() const;
  JsonValue PromptsListResult() const;
  // prompts/get with its params object.
  std::expected<JsonValue, RpcError> GetPrompt(const JsonValue& params) const;

  // Checks a tools/call: the tool must exist and the arguments (null counts as
  // {}) must satisfy its input schema. Gives the tool and the arguments object;
  // anything else is an invalid-params error that names the problem.
  std::expected<std::pair<const Tool*, JsonValue>, RpcError> CheckToolCall(const JsonValue& params) const;
  // Runs a checked call's handler and gives the CallToolResult: on success the
  // record as structuredContent plus its compact JSON as the one text item; on a
  // handler error, or a record that breaks the output schema, an isError result
  // with one text item and no structuredContent. A handler that throws counts as
  // failed; one that runs out of memory (on any thread) answers "out of memory".
  JsonValue RunTool(const Tool& tool, const ToolCall& call) const;

  // Serves one client until its input ends or options.drain ends (success, once
  // the calls in flight have answered), ctx ends (its cause; running calls see their contexts end), or
  // the output cannot be written (that error; a vanished client). Ignores SIGPIPE
  // for the whole process, so that a closed output is an error, not a signal.
  Status Serve(const Context& ctx, int in_fd = 0, int out_fd = 1, ServeOptions options = {}) const;

 private:
  JsonValue runTool(const Tool& tool, const ToolCall& call) const;

  Implementation implementation_;
  std::string instructions_;
  std::vector<Tool> tools_;
  std::vector<Prompt> prompts_;
};

}  // namespace kest::mcp
