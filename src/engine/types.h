// The engine's provider-neutral model of a conversation and of a streamed answer.
//
// A conversation is a list of messages made of typed blocks; a Request carries it
// with the system prompt and the tool declarations. A Provider answers a Request
// with a queue of events: zero or more "retry", "text", "tool_start" and
// "tool_delta" events, then exactly one "error" or "done", after which the queue is
// closed. The Anthropic and OpenAI-compatible providers live in anthropic.h and
// compat.h; both share the attempt loop, the retry test and the error texts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"

namespace kest::engine {

// Block types.
inline constexpr std::string_view kBlockText = "text";
inline constexpr std::string_view kBlockToolUse = "tool_use";
inline constexpr std::string_view kBlockToolResult = "tool_result";

// One piece of message content; which fields are used depends on Type.
struct Block {
  std::string Type;       // "text", "tool_use" or "tool_result"
  std::string Text;       // text: the prose
  std::string ID;         // tool_use: the call's identity, chosen by the service
  std::string Name;       // tool_use: the tool to call
  std::string Input;      // tool_use: the arguments, a JSON object as text
  std::string ToolUseID;  // tool_result: the ID of the call this result answers
  std::string Content;    // tool_result: the result text
  bool IsError = false;   // tool_result: the call failed

  bool operator==(const Block&) const = default;
};

// A block of type "text" holding text.
Block TextBlock(std::string text);
// A block of type "tool_result" answering the call toolUseID.
Block ToolResultBlock(std::string toolUseID, std::string content, bool isError);

struct Message {
  std::string Role;  // "user" or "assistant"
  std::vector<Block> Blocks;

  // The Text of every "text" block, in order, with nothing between them.
  std::string Text() const;
  // Copies of the "tool_use" blocks, in order.
  std::vector<Block> ToolCalls() const;

  bool operator==(const Message&) const = default;
};

// A "user" message holding one text block.
Message UserText(std::string text);

// A tool the model may call. InputSchema is a JSON Schema object as text, sent to
// the service unchanged (it must be valid JSON, else the request cannot be encoded).
struct ToolDef {
  std::string Name;
  std::string Description;
  std::string InputSchema;
};

struct Request {
  std::string System;             // empty: no system prompt
  std::vector<Message> Messages;  // oldest first
  std::vector<ToolDef> Tools;     // may be empty
  int MaxTokens = 0;              // 0 or less: the provider's default
};

// Token counts of one request.
struct Usage {
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t CacheReadTokens = 0;
  int64_t CacheWriteTokens = 0;

  // The sum of all four counts. Sums stop at INT64_MAX rather than wrap, and a
  // negative count counts as 0, here and in Add.
  int64_t Total() const;
  // Adds other field by field.
  void Add(const Usage& other);

  bool operator==(const Usage&) const = default;
};

// Event types.
inline constexpr std::string_view kEventText = "text";
inline constexpr std::string_view kEventToolStart = "tool_start";
inline constexpr std::string_view kEventToolDelta = "tool_delta";
inline constexpr std::string_view kEventRetry = "retry";
inline constexpr std::string_view kEventError = "error";
inline constexpr std::string_view kEventDone = "done";

// One event of a streamed answer; which fields are set depends on Type:
//   "text"       Text (only the new piece)
//   "tool_start" ToolID, ToolName
//   "tool_delta" ToolID, Delta (only the new fragment of the argument JSON)
//   "retry"      Attempt (the number of the attempt about to start, 2 or more)
//   "error"      Err (always the last event)
//   "done"       Message (the whole assistant message), Usage, StopReason (always last)
struct Event {
  std::string Type;
  std::string Text;
  std::string ToolID;
  std::string ToolName;
  std::string Delta;
  std::optional<engine::Message> Message;
  engine::Usage Usage;
  // Anthropic vocabulary: "end_turn", "tool_use", "max_tokens" or whatever the
  // service reported; empty when an Anthropic stream reported none.
  std::string StopReason;
  int Attempt = 0;
  std::optional<Error> Err;
};

// The consumer's end of a stream: receive until it reports closed. Shared with the
// producer, so either side may go away first.
using EventQueue = std::shared_ptr<Chan<Event>>;

// Events a stream holds unreceived before its producer waits.
inline constexpr std::size_t kEventQueueCapacity = 64;

// A model service. A provider holds only its settings and one HTTP client; it
// serves any number of streams, also at the same time, and may be destroyed while
// streams still run (they keep what they need alive).
class Provider {
 public:
  virtual ~Provider() = default;

  // "<provider>:<model id>", the label shown as the engine.
  virtual std::string Name() const = 0;

  // Returns at once a queue of capacity 64 fed by a producer task that works on
  // its own copy of req and ends with exactly one "error" or "done" event, then
  // closes the queue. Sends wait while the queue is full: the consumer must
  // receive until the queue is closed. Cancelling ctx aborts the exchange in any
  // phase and the wait between attempts; the final event is then an "error"
  // carrying the context's cause.
  virtual EventQueue Stream(const Context& ctx, Request req) = 0;
};

}  // namespace kest::engine
