// Neutral turns rendered into each provider's wire format, as the real services
// stream them.
#include <string>

#include "base/json.h"
#include "fakeprovider/fake_provider.h"

namespace kest::fakeprovider {

// Each call adds a piece of its own and nothing is merged, so AddText("Hel") followed by
// AddText("lo") goes out as two deltas. An empty text still adds a piece, and so an empty delta.
Turn& Turn::AddText(std::string text) {
  Piece p;
  p.Text = std::move(text);
  Pieces.push_back(std::move(p));
  return *this;
}

// The args are consecutive fragments of one JSON text, and their cuts are kept: {"path": and "a"}
// go out as two deltas that the client must join before parsing. The joined text is not checked
// here, so malformed arguments are sent as given.
Turn& Turn::AddTool(std::string id, std::string name, std::vector<std::string> args) {
  Piece p;
  p.IsTool = true;
  p.ToolID = std::move(id);
  p.ToolName = std::move(name);
  p.Args = std::move(args);
  Pieces.push_back(std::move(p));
  return *this;
}

// A later call replaces the counts of an earlier one. Only the Anthropic rendering sends the two
// cache counts; compatChunks leaves them out.
Turn& Turn::Usage(int64_t in, int64_t out, int64_t cacheRead, int64_t cacheWrite) {
  InputTokens = in;
  OutputTokens = out;
  CacheReadTokens = cacheRead;
  CacheWriteTokens = cacheWrite;
  return *this;
}

// Takes the reason in Anthropic's words, such as end_turn, which anthropicChunks sends unchanged
// and compatFinish translates.
Turn& Turn::Stop(std::string reason) {
  StopReason = std::move(reason);
  return *this;
}

// Only records the message. Wherever this is called in the chain, the renderers send all pieces
// first and then the error in place of the normal ending. They test for presence, not content, so
// an empty message also ends the stream this way.
Turn& Turn::Error(std::string message) {
  StreamError = std::move(message);
  return *this;
}

namespace {

// The blank line at the end is what completes an event for the client. The data must not contain a
// line break, since only its first line would get the "data: " prefix. An empty name drops the
// event line, the form the compat dialect uses.
std::string sseEvent(std::string_view name, const std::string& data) {
  std::string out;
  if (!name.empty()) {
    out += "event: ";
    out += name;
    out += "\n";
  }
  out += "data: ";
  out += data;
  out += "\n\n";
  return out;
}

std::string json(const JsonValue& v) { return WriteJson(v); }

// Builds one string per event, so a delay between chunks falls between whole events. Consecutive
// text pieces share one content block, while each tool gets its own. "Hel", "lo" and a tool thus
// give block 0 with two text deltas, then block 1 for the tool.
std::vector<std::string> anthropicChunks(const Turn& t) {
  std::vector<std::string> out;
  // The input and cache counts are sent only here. The output count is a placeholder of 1 until
  // message_delta brings the turn's real one.
  JsonValue usage = JsonValue::Object()
                        .Set("input_tokens", t.InputTokens)
                        .Set("cache_creation_input_tokens", t.CacheWriteTokens)
                        .Set("cache_read_input_tokens", t.CacheReadTokens)
                        .Set("output_tokens", 1);
  JsonValue message = JsonValue::Object()
                          .Set("id", "msg_fake01")
                          .Set("type", "message")
                          .Set("role", "assistant")
                          .Set("model", "fake-model")
                          .Set("content", JsonValue::Array())
                          .Set("stop_reason", nullptr)
                          .Set("stop_sequence", nullptr)
                          .Set("usage", std::move(usage));
  out.push_back(sseEvent("message_start",
                         json(JsonValue::Object().Set("type", "message_start").Set("message", std::move(message)))));
  if (t.KeepAlives) out.push_back(sseEvent("ping", R"({"type": "ping"})"));
  int index = 0;
  bool textOpen = false;
  // The stop event must carry the index its start and deltas used, so the increment comes after
  // it. Text and tool blocks draw on this same counter.
  auto closeBlock = [&] {
    out.push_back(sseEvent("content_block_stop",
                           json(JsonValue::Object().Set("type", "content_block_stop").Set("index", index))));
    ++index;
  };
  for (const Piece& p : t.Pieces) {
    if (!p.IsTool) {
      if (!textOpen) {
        out.push_back(sseEvent(
            "content_block_start",
            json(JsonValue::Object()
                     .Set("type", "content_block_start")
                     .Set("index", index)
                     .Set("content_block", JsonValue::Object().Set("type", "text").Set("text", "")))));
        textOpen = true;
      }
      out.push_back(sseEvent(
          "content_block_delta",
          json(JsonValue::Object()
                   .Set("type", "content_block_delta")
                   .Set("index", index)
                   .Set("delta", JsonValue::Object().Set("type", "text_delta").Set("text", p.Text)))));
      continue;
    }
    // Blocks may not overlap, so the running text block ends before the tool's block starts.
    // Clearing the flag makes any later text open a new block with a fresh index.
    if (textOpen) {
      closeBlock();
      textOpen = false;
    }
    // The input starts as an empty object; the real arguments arrive only through the
    // input_json_delta events below.
    out.push_back(sseEvent("content_block_start",
                           json(JsonValue::Object()
                                    .Set("type", "content_block_start")
                                    .Set("index", index)
                                    .Set("content_block", JsonValue::Object()
                                                              .Set("type", "tool_use")
                                                              .Set("id", p.ToolID)
                                                              .Set("name", p.ToolName)
                                                              .Set("input", JsonValue::Object())))));
    for (const auto& frag : p.Args) {
      out.push_back(sseEvent(
          "content_block_delta",
          json(JsonValue::Object()
                   .Set("type", "content_block_delta")
                   .Set("index", index)
                   .Set("delta", JsonValue::Object().Set("type", "input_json_delta").Set("partial_json", frag)))));
    }
    closeBlock();
  }
  // Needed when the turn ends in text, since only a following tool closes a text block inside the
  // loop.
  if (textOpen) closeBlock();
  // An error replaces message_delta and message_stop, so the client sees neither a stop reason nor
  // a final output count.
  if (t.StreamError) {
    out.push_back(sseEvent(
        "error", json(JsonValue::Object()
                          .Set("type", "error")
                          .Set("error", JsonValue::Object().Set("type", "overloaded_error").Set("message", *t.StreamError)))));
    return out;
  }
  JsonValue delta = JsonValue::Object()
                        .Set("stop_reason", t.StopReason.empty() ? JsonValue() : JsonValue(t.StopReason))
                        .Set("stop_sequence", nullptr);
  out.push_back(sseEvent("message_delta", json(JsonValue::Object()
                                                   .Set("type", "message_delta")
                                                   .Set("delta", std::move(delta))
                                                   .Set("usage", JsonValue::Object().Set("output_tokens", t.OutputTokens)))));
  out.push_back(sseEvent("message_stop", R"({"type":"message_stop"})"));
  return out;
}

// Wraps a delta in the envelope that all chunks with a choice share. The fixed id and time keep
// the bytes identical from run to run for the same turn.
JsonValue compatChunk(JsonValue delta, JsonValue finish) {
  JsonValue choice = JsonValue::Object().Set("index", 0).Set("delta", std::move(delta)).Set("finish_reason", std::move(finish));
  return JsonValue::Object()
      .Set("id", "chatcmpl-fake01")
      .Set("object", "chat.completion.chunk")
      .Set("created", 1700000000)
      .Set("model", "fake-model")
      .Set("choices", JsonValue::Array().Push(std::move(choice)));
}

// Reasons without a counterpart here pass through unchanged, so a test can also send a compat
// reason directly: "length" stays "length".
std::string compatFinish(const std::string& stop) {
  if (stop == "end_turn") return "stop";
  if (stop == "tool_use") return "tool_calls";
  if (stop == "max_tokens") return "length";
  return stop;
}

// Has no block start or stop events: text goes out as bare content deltas, and tool calls are told
// apart by their index alone.
std::vector<std::string> compatChunks(const Turn& t) {
  std::vector<std::string> out;
  out.push_back(sseEvent("", json(compatChunk(JsonValue::Object().Set("role", "assistant").Set("content", ""), nullptr))));
  // A line starting with a colon is a comment in an event stream, so a client must skip it without
  // trying to parse JSON.
  if (t.KeepAlives) out.push_back(": keep-alive\n\n");
  // Counts tool calls only, unlike the Anthropic block index: a tool after some text is 0 here and
  // 1 there.
  int toolIndex = 0;
  for (const Piece& p : t.Pieces) {
    if (!p.IsTool) {
      out.push_back(sseEvent("", json(compatChunk(JsonValue::Object().Set("content", p.Text), nullptr))));
      continue;
    }
    // Only this first entry carries the id and name. The fragments that follow repeat just the
    // index, by which the client must attach them to the call.
    JsonValue first = JsonValue::Object()
                          .Set("index", toolIndex)
                          .Set("id", p.ToolID)
                          .Set("type", "function")
                          .Set("function", JsonValue::Object().Set("name", p.ToolName).Set("arguments", ""));
    out.push_back(sseEvent(
        "", json(compatChunk(
                JsonValue::Object().Set("content", nullptr).Set("tool_calls", JsonValue::Array().Push(std::move(first))),
                nullptr))));
    for (const auto& frag : p.Args) {
      JsonValue entry =
          JsonValue::Object().Set("index", toolIndex).Set("function", JsonValue::Object().Set("arguments", frag));
      out.push_back(sseEvent(
          "", json(compatChunk(
                  JsonValue::Object().Set("content", nullptr).Set("tool_calls", JsonValue::Array().Push(std::move(entry))),
                  nullptr))));
    }
    ++toolIndex;
  }
  // Returns before the finish chunk, the usage and the [DONE] marker, so the error is the last
  // event.
  if (t.StreamError) {
    out.push_back(sseEvent(
        "", json(JsonValue::Object().Set(
                "error", JsonValue::Object().Set("message", *t.StreamError).Set("type", "server_error")))));
    return out;
  }
  JsonValue finish = t.StopReason.empty() ? JsonValue() : JsonValue(compatFinish(t.StopReason));
  out.push_back(sseEvent("", json(compatChunk(JsonValue::Object(), std::move(finish)))));
  // Usage travels in a chunk of its own with an empty choices array, after the finish reason, so a
  // client that stops reading at the finish reason misses it. With 10 tokens in and 5 out the
  // total is 15.
  JsonValue usage = JsonValue::Object()
                        .Set("prompt_tokens", t.InputTokens)
                        .Set("completion_tokens", t.OutputTokens)
                        .Set("total_tokens", t.InputTokens + t.OutputTokens);
  out.push_back(sseEvent("", json(JsonValue::Object()
                                      .Set("id", "chatcmpl-fake01")
                                      .Set("object", "chat.completion.chunk")
                                      .Set("created", 1700000000)
                                      .Set("model", "fake-model")
                                      .Set("choices", JsonValue::Array())
                                      .Set("usage", std::move(usage)))));
  out.push_back("data: [DONE]\n\n");
  return out;
}

}  // namespace

Response Stream(Dialect dialect, const Turn& turn) {
  Response r;
  r.Chunks = dialect == Dialect::Anthropic ? anthropicChunks(turn) : compatChunks(turn);
  return r;
}

// Joins the same chunks Stream would serve, so the result matches the undelayed, uncut body byte
// for byte.
std::string StreamBytes(Dialect dialect, const Turn& turn) {
  std::string out;
  for (const auto& c : Stream(dialect, turn).Chunks) out += c;
  return out;
}

// The body is a single chunk, so a delay between chunks has no gap to fall into.
Response StatusResponse(int status, std::string body, std::string contentType) {
  Response r;
  r.Status = status;
  r.ContentType = std::move(contentType);
  r.Chunks.push_back(std::move(body));
  return r;
}

Response RawResponse(std::string bytes, std::string contentType) {
  Response r;
  r.ContentType = std::move(contentType);
  r.Chunks.push_back(std::move(bytes));
  return r;
}

// Sets the fault alone; status and chunks keep the defaults of Response.
Response FaultResponse(Fault fault) {
  Response r;
  r.Fault = fault;
  return r;
}

}  // namespace kest::fakeprovider
