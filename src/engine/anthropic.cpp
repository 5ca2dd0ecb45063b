/*
 * Translates between the engine's types and the Messages API in both directions. Going out, a
 * request is written as JSON and posted with the key and version headers through the shared
 * attempt machinery. Coming back, a parser made for one answer takes the payloads one at a time,
 * passes text and tool fragments to the sink as they arrive, and builds the full message beside
 * them. Finish releases that message only when the end of the stream was seen and nothing failed.
 */
#include "engine/anthropic.h"

#include "base/json.h"
#include "base/text.h"
#include "engine/answer.h"
#include "engine/attempt.h"
#include "engine/decoder.h"
#include "engine/request.h"
#include "engine/sse.h"

namespace kest::engine {

namespace {

constexpr std::string_view kAPIVersion = "2023-06-01";

// Writes one block, or nothing for empty text and unknown types. wrote is set only once an object
// is complete and is never cleared here, so after a message's blocks it tells whether the content
// array has an element.
Status writeBlock(JsonWriter& w, const Block& b, bool& wrote) {
  if (b.Type == kBlockText) {
    if (b.Text.empty()) return {};
    w.BeginObject();
    w.Key("type");
    w.String("text");
    w.Key("text");
    w.String(b.Text);
    w.EndObject();
  } else if (b.Type == kBlockToolUse) {
    w.BeginObject();
    w.Key("type");
    w.String("tool_use");
    if (!b.ID.empty()) {
      w.Key("id");
      w.String(b.ID);
    }
    if (!b.Name.empty()) {
      w.Key("name");
      w.String(b.Name);
    }
    w.Key("input");
    // The input member is written even without arguments, as an empty object; otherwise the stored
    // text goes out as raw JSON.
    if (b.Input.empty()) {
      w.RawValue("{}");
    } else if (auto s = WriteRawJson(w, b.Input, "tool_use input"); !s) {
      // The object is left half written here; the caller gives up the whole output on an error.
      return s;
    }
    w.EndObject();
  } else if (b.Type == kBlockToolResult) {
    w.BeginObject();
    w.Key("type");
    w.String("tool_result");
    if (!b.ToolUseID.empty()) {
      w.Key("tool_use_id");
      w.String(b.ToolUseID);
    }
    if (!b.Content.empty()) {
      w.Key("content");
      w.String(b.Content);
    }
    if (b.IsError) {
      w.Key("is_error");
      w.Bool(true);
    }
    w.EndObject();
  } else {
    return {};
  }
  wrote = true;
  return {};
}

// ---- Reading one answer -------------------------------------------------------

class AnthropicParser {
 public:
  AnthropicParser(EventSink& sink, const AnswerOptions& options) : frame_(sink, options) { msg_.Role = "assistant"; }

  // One event's data; false stops the reading.
  bool Handle(std::string_view data) {
    // This marker is not JSON, so it is caught before the payload reader sees it. It ends the
    // answer just as "message_stop" does.
    if (data == "[DONE]") {
      frame_.sawEvent = true;
      finished_ = true;
      return false;
    }
    return frame_.Read(data, [this](const auto& v) { return handle(v); });
  }

  // The order matters: a read failure or an error sent in the stream is reported first, and only
  // then a missing end marker, so the more telling cause wins. A block still open at a proper end
  // is closed before the message is handed over.
  std::optional<Error> Finish(const Status& read) {
    if (auto failed = frame_.Failure(read)) return failed;
    if (!finished_) return Error("stream ended unexpectedly");
    closeBlock();
    frame_.sink.Done(std::move(msg_), usage_, stopReason_);
    return std::nullopt;
  }

 private:
  // One payload, as a JsonValue or a PayloadValue (the same look-ups).
  template <typename V>
  bool handle(const V& v) {
    // A payload that is not an object is passed over without marking an event as seen, so it
    // cannot make a stream count as an answer.
    if (!v.IsObject()) return true;
    frame_.sawEvent = true;
    std::string_view type = v.GetString("type");
    if (type == "message_start") {
      if (auto m = v.Get("message")) {
        const auto& u = m->GetObject("usage");
        usage_.InputTokens = tokenCount(u.GetInt("input_tokens"));
        usage_.CacheWriteTokens = tokenCount(u.GetInt("cache_creation_input_tokens"));
        usage_.CacheReadTokens = tokenCount(u.GetInt("cache_read_input_tokens"));
      }
    } else if (type == "content_block_start") {
      // A block whose stop never came is stored before open_ is replaced, so its content is kept
      // and blocks stay in arrival order.
      closeBlock();
      if (auto cb = v.Get("content_block")) {
        if (cb->GetString("type") == "tool_use") {
          Block b;
          b.Type = kBlockToolUse;
          b.ID = cb->GetString("id");
          b.Name = cb->GetString("name");
          open_ = std::move(b);
          frame_.sink.ToolStart(open_->ID, open_->Name);
        } else {
          std::string_view text = cb->GetString("text");
          // Size is claimed before anything is stored; false ends the reading with the message
          // still within its bound.
          if (!frame_.Take(text.size())) return false;
          open_ = TextBlock(std::string(text));
        }
      }
    } else if (type == "content_block_delta") {
      auto d = v.Get("delta");
      // A delta belongs to the open block. Before the first start or after a stop there is none,
      // and the delta is dropped.
      if (!d || !open_) return true;
      std::string_view dt = d->GetString("type");
      if (dt == "text_delta") {
        std::string_view piece = d->GetString("text");
        if (!frame_.Take(piece.size())) return false;
        open_->Text += piece;
        frame_.sink.Text(std::string(piece));
      } else if (dt == "input_json_delta") {
        std::string_view piece = d->GetString("partial_json");
        if (!frame_.Take(piece.size())) return false;
        // Fragments are rarely valid JSON by themselves, so they gather in args_ until the block
        // closes: {"a": and then 1} become {"a":1}. The sink gets each one at once under the
        // tool's ID.
        args_ += piece;
        frame_.sink.ToolDelta(open_->ID, std::string(piece));
      }
    } else if (type == "content_block_stop") {
      closeBlock();
    } else if (type == "message_delta") {
      if (auto d = v.Get("delta")) {
        std::string_view reason = d->GetString("stop_reason");
        // An empty or absent reason leaves an earlier one standing.
        if (!reason.empty()) stopReason_ = reason;
      }
      if (auto u = v.Get("usage")) {
        usage_.OutputTokens = tokenCount(u->GetInt("output_tokens"));
        // Replaces the count from "message_start" only when positive: after 12 there, a 0 or a
        // missing member here keeps 12.
        if (int64_t in = u->GetInt("input_tokens"); in > 0) usage_.InputTokens = in;
      }
    } else if (type == "message_stop") {
      finished_ = true;
      return false;
    } else if (type == "error") {
      std::string message(v.GetObject("error").GetString("message"));
      frame_.streamErr = Error(message.empty() ? "engine stream error" : message);
      return false;
    }
    return true;
  }

  // Moves the open block into the message; with none open it does nothing, so start, stop and
  // Finish may all call it. Tool arguments that are blank after trimming become "{}". args_ is
  // cleared so that the next tool does not begin with this one's text.
  void closeBlock() {
    if (!open_) return;
    if (open_->Type == kBlockToolUse) {
      std::string_view in = TrimSpace(args_);
      open_->Input = in.empty() ? "{}" : std::string(in);
    }
    msg_.Blocks.push_back(std::move(*open_));
    open_.reset();
    args_.clear();
  }

  DecoderFrame frame_;
  Message msg_;
  std::optional<Block> open_;
  std::string args_;
  Usage usage_;
  std::string stopReason_;
  bool finished_ = false;
};

class AnthropicProvider final : public Provider {
 public:
  AnthropicProvider(std::string baseURL, std::string apiKey, std::string model, AnthropicOptions options)
      : endpoint_(std::move(baseURL), std::move(apiKey), std::move(model), std::move(options.RetryDelays),
                  options.MaxAnswerBytes, std::move(options.HTTP)) {}

  std::string Name() const override { return "anthropic:" + endpoint_.model(); }

  EventQueue Stream(const Context& ctx, Request req) override {
    AttemptPlan plan = endpoint_.Post("/v1/messages", readAnthropicAnswer);
    plan.request.Headers.push_back({"x-api-key", endpoint_.apiKey()});
    plan.request.Headers.push_back({"anthropic-version", std::string(kAPIVersion)});
    plan.wrapBuildError = true;
    plan.deltaCounts = true;
    // The body is encoded once, before the attempts start, and an encoding error travels in the
    // same Result instead of being thrown.
    return StartAttempts(ctx, EncodeAnthropicRequest(req, endpoint_.model()), std::move(plan));
  }

 private:
  const Endpoint endpoint_;
};

}  // namespace

std::optional<Error> readAnthropicAnswer(const ByteReader& read, EventSink& sink, const AnswerOptions& options) {
  // Open block, usage and end flag live in the parser, so a new one per call keeps a failed
  // attempt's remains out of the next.
  AnthropicParser p(sink, options);
  return ParseEvents(read, p);
}

Result<std::string> EncodeAnthropicRequest(const Request& req, std::string_view model) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  w.Key("model");
  w.String(model);
  if (!req.System.empty()) {
    w.Key("system");
    // The system prompt is sent as an array of one text block because a plain string has no place
    // for the cache_control member.
    w.BeginArray();
    w.BeginObject();
    w.Key("type");
    w.String("text");
    w.Key("text");
    w.String(req.System);
    w.Key("cache_control");
    w.RawValue(R"({"type":"ephemeral"})");
    w.EndObject();
    w.EndArray();
  }
  w.Key("messages");
  w.BeginArray();
  for (const auto& m : req.Messages) {
    w.BeginObject();
    w.Key("role");
    w.String(m.Role);
    w.Key("content");
    w.BeginArray();
    // Starts afresh for each message; a block written in an earlier one must not hide an empty one
    // here.
    bool wrote = false;
    for (const auto& b : m.Blocks) {
      if (auto s = writeBlock(w, b, wrote); !s) return Fail(s.error().Wrap("encoding request"));
    }
    // A message whose blocks were all skipped, or that had none, gets placeholder text so that its
    // content array is not empty.
    if (!wrote) {
      w.BeginObject();
      w.Key("type");
      w.String("text");
      w.Key("text");
      w.String("(empty)");
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  if (!req.Tools.empty()) {
    w.Key("tools");
    w.BeginArray();
    for (const auto& t : req.Tools) {
      w.BeginObject();
      w.Key("name");
      w.String(t.Name);
      w.Key("description");
      w.String(t.Description);
      w.Key("input_schema");
      // The schema is already JSON text and goes in raw; as a string value it would arrive quoted.
      // A failure drops the partly built body.
      if (auto s = WriteRawJson(w, t.InputSchema, "input_schema"); !s) return Fail(s.error().Wrap("encoding request"));
      w.EndObject();
    }
    w.EndArray();
  }
  w.Key("max_tokens");
  // Zero and negative limits both mean "not set" and take the default.
  w.Int(req.MaxTokens > 0 ? req.MaxTokens : kAnthropicDefaultMaxTokens);
  w.Key("stream");
  w.Bool(true);
  w.EndObject();
  return out;
}

std::shared_ptr<Provider> NewAnthropicProvider(std::string baseURL, std::string apiKey, std::string model,
                                               AnthropicOptions options) {
  if (baseURL.empty()) baseURL = kAnthropicBaseURL;
  return std::make_shared<AnthropicProvider>(std::move(baseURL), std::move(apiKey), std::move(model),
                                             std::move(options));
}

}  // namespace kest::engine
