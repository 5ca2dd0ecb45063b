/*
 * Encodes a Request as a chat completions body and turns the streamed reply back into events and
 * one final Message. Stream hands the encoded body, or the encoding error, to StartAttempts
 * together with a plan whose parser is readCompatAnswer. A CompatParser takes the stream's
 * payloads through Handle, sending text and tool pieces to the sink while also collecting them,
 * and Finish builds the "done" event from the collection. A false return from a chunk handler ends
 * the reading, with the cause already in frame_.streamErr for Finish to report.
 */
#include "engine/compat.h"

#include <map>

#include "base/json.h"
#include "base/text.h"
#include "engine/answer.h"
#include "engine/attempt.h"
#include "engine/decoder.h"
#include "engine/request.h"
#include "engine/sse.h"

namespace kest::engine {

namespace {

constexpr std::string_view kMalformedToolIndex = "malformed stream: a tool call's index is not a non-negative integer";

// Empty calls or an empty toolCallID leave their member out, but "content" is written even when
// empty, as for an assistant turn that holds tool calls alone. The pointers in calls must stay
// valid until this returns.
void writeMessage(JsonWriter& w, std::string_view role, std::string_view content,
                  const std::vector<const Block*>& calls, std::string_view toolCallID) {
  w.BeginObject();
  w.Key("role");
  w.String(role);
  w.Key("content");
  w.String(content);
  if (!calls.empty()) {
    w.Key("tool_calls");
    w.BeginArray();
    for (const Block* b : calls) {
      w.BeginObject();
      if (!b->ID.empty()) {
        w.Key("id");
        w.String(b->ID);
      }
      w.Key("type");
      w.String("function");
      w.Key("function");
      w.BeginObject();
      if (!b->Name.empty()) {
        w.Key("name");
        w.String(b->Name);
      }
      w.Key("arguments");
      // Arguments travel as a string that holds JSON text, not as a nested object, so Input is
      // neither parsed nor checked here: {"a":1} goes out as "{\"a\":1}".
      w.String(b->Input.empty() ? std::string_view("{}") : std::string_view(b->Input));
      w.EndObject();
      w.EndObject();
    }
    w.EndArray();
  }
  if (!toolCallID.empty()) {
    w.Key("tool_call_id");
    w.String(toolCallID);
  }
  w.EndObject();
}

// ---- Reading one answer -------------------------------------------------------

// One tool call being assembled.
struct PendingCall {
  std::string id;
  std::string name;
  std::string args;
  // Set once ToolStart has gone out, so later fragments of the same call do not announce it again.
  bool started = false;
};

// Holds the state of a single answer and never resets it; readCompatAnswer makes a new one per
// call, so text from a failed attempt cannot leak into the next.
class CompatParser {
 public:
  CompatParser(EventSink& sink, const AnswerOptions& options) : frame_(sink, options) {}

  bool Handle(std::string_view data) {
    if (data == "[DONE]") {
      // The marker is not JSON and never reaches handle. Counting it here lets an answer of
      // nothing but "[DONE]" end as an empty message instead of failing with kEmptyAnswer.
      frame_.sawEvent = true;
      return false;
    }
    return frame_.Read(data, [this](const auto& v) { return handle(v); });
  }

  // Runs once, after the last payload, since it moves the collected text out. Failure comes first
  // so that a broken stream never sends "done".
  std::optional<Error> Finish(const Status& read) {
    if (auto failed = frame_.Failure(read)) return failed;
    Message msg;
    msg.Role = "assistant";
    if (!text_.empty()) msg.Blocks.push_back(TextBlock(std::move(text_)));
    // The map yields calls by slot number, not by arrival: entries that came as 1, then 0 become
    // blocks 0, 1. A slot that never got a name is dropped.
    for (auto& [slot, call] : slots_) {
      if (call.name.empty()) continue;
      Block b;
      b.Type = kBlockToolUse;
      // A call without an id is named after its slot, "call_2" for slot 2. With an empty one,
      // writeMessage would leave "tool_call_id" out of the result sent back later.
      b.ID = call.id.empty() ? "call_" + std::to_string(slot) : call.id;
      b.Name = call.name;
      std::string_view in = TrimSpace(call.args);
      b.Input = in.empty() ? "{}" : std::string(in);
      msg.Blocks.push_back(std::move(b));
    }
    std::string stop;
    if (finishReason_.empty() || finishReason_ == "stop") {
      stop = "end_turn";
    } else if (finishReason_ == "length") {
      stop = "max_tokens";
    } else if (finishReason_ == "tool_calls" || finishReason_ == "function_call") {
      stop = "tool_use";
    } else {
      stop = finishReason_;
    }
    // Tool calls in the message outrank the reported reason: "stop" alongside a call still ends as
    // "tool_use".
    if (!msg.ToolCalls().empty()) stop = "tool_use";
    frame_.sink.Done(std::move(msg), usage_, std::move(stop));
    return std::nullopt;
  }

 private:
  // One chunk, as a JsonValue or a PayloadValue (the same look-ups).
  template <typename V>
  bool handle(const V& v) {
    // Passed over without setting sawEvent, so a stream of nothing but such payloads fails as an
    // empty answer.
    if (!v.IsObject()) return true;
    frame_.sawEvent = true;
    if (auto e = v.Get("error")) {
      std::string_view message = e->GetString("message");
      if (!message.empty()) {
        frame_.streamErr = Error(std::string(message));
        return false;
      }
    }
    // Must stay ahead of the return on empty choices: with include_usage the counts arrive in a
    // chunk whose "choices" is empty. Later counts replace earlier ones and are not added up.
    if (auto u = v.Get("usage"); u && u->IsObject()) {
      usage_.InputTokens = tokenCount(u->GetInt("prompt_tokens"));
      usage_.OutputTokens = tokenCount(u->GetInt("completion_tokens"));
    }
    const auto& choices = v.GetArray("choices");
    if (choices.empty()) return true;
    const auto& choice = choices[0];
    const auto& delta = choice.GetObject("delta");
    if (std::string_view piece = delta.GetString("content"); !piece.empty()) {
      // Charged before the piece is stored or sent, so one that would pass the limit does neither.
      // Take has set streamErr by then.
      if (!frame_.Take(piece.size())) return false;
      text_ += piece;
      frame_.sink.Text(std::string(piece));
    }
    const auto& calls = delta.GetArray("tool_calls");
    const std::size_t count = calls.size();
    for (std::size_t pos = 0; pos < count; ++pos) {
      if (!toolCall(calls[pos], pos)) return false;
    }
    if (std::string_view reason = choice.GetString("finish_reason"); !reason.empty()) finishReason_ = reason;
    return true;
  }

  // The entry's slot: its "index", else its position in the delta's list. An
  // index that is not a non-negative integer (negative, fractional, too large,
  // not a number) names no slot, and placing the entry anywhere could merge it
  // into another call: the stream is malformed and the attempt fails. Slots are
  // kept sparse, in number order, so a huge index costs one entry. False when
  // the answer cannot go on.
  template <typename V>
  bool toolCall(const V& entry, std::size_t pos) {
    int64_t slot = static_cast<int64_t>(pos);
    if (auto idx = entry.Get("index")) {
      std::optional<int64_t> n = idx->AsInt64();
      if (!n || *n < 0) {
        frame_.streamErr = Error(std::string(kMalformedToolIndex));
        return false;
      }
      slot = *n;
    }
    // Creates the call on first sight of its slot; later fragments with the same index find it
    // again. Empty ids and names are ignored below, so fragments carrying arguments alone keep
    // what the first one set.
    PendingCall& call = slots_[slot];
    if (std::string_view id = entry.GetString("id"); !id.empty()) call.id = id;
    const auto& fn = entry.GetObject("function");
    if (std::string_view name = fn.GetString("name"); !name.empty()) call.name = name;
    // The start event waits for a name, which may come in a later chunk than the id.
    if (!call.started && !call.name.empty()) {
      call.started = true;
      frame_.sink.ToolStart(call.id, call.name);
    }
    if (std::string_view args = fn.GetString("arguments"); !args.empty()) {
      if (!frame_.Take(args.size())) return false;
      call.args += args;
      frame_.sink.ToolDelta(call.id, std::string(args));
    }
    return true;
  }

  DecoderFrame frame_;
  std::string text_;
  std::map<int64_t, PendingCall> slots_;
  Usage usage_;
  std::string finishReason_;
};

class CompatProvider final : public Provider {
 public:
  CompatProvider(std::string name, std::string baseURL, std::string apiKey, std::string model,
                 CompatOptions options)
      : name_(std::move(name)),
        endpoint_(std::move(baseURL), std::move(apiKey), std::move(model), std::move(options.RetryDelays),
                  options.MaxAnswerBytes, std::move(options.HTTP)) {}

  std::string Name() const override { return name_ + ":" + endpoint_.model(); }

  EventQueue Stream(const Context& ctx, Request req) override {
    AttemptPlan plan = endpoint_.Post("/chat/completions", readCompatAnswer);
    if (!endpoint_.apiKey().empty()) plan.request.Headers.push_back({"Authorization", "Bearer " + endpoint_.apiKey()});
    plan.wrapBuildError = false;
    // Argument fragments alone do not make a later failure final; text or a tool start does,
    // because those set emitted regardless.
    plan.deltaCounts = false;
    // The body is encoded here, before the producer thread starts. An encoding error is not
    // returned to the caller directly but arrives as the queue's "error" event.
    return StartAttempts(ctx, EncodeCompatRequest(req, endpoint_.model()), std::move(plan));
  }

 private:
  const std::string name_;
  const Endpoint endpoint_;
};

}  // namespace

std::optional<Error> readCompatAnswer(const ByteReader& read, EventSink& sink, const AnswerOptions& options) {
  CompatParser p(sink, options);
  return ParseEvents(read, p);
}

Result<std::string> EncodeCompatRequest(const Request& req, std::string_view model) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  w.Key("model");
  w.String(model);
  w.Key("messages");
  w.BeginArray();
  if (!req.System.empty()) writeMessage(w, "system", req.System, {}, "");
  for (const auto& m : req.Messages) {
    if (m.Role == "assistant") {
      std::vector<const Block*> calls;
      for (const auto& b : m.Blocks) {
        if (b.Type == kBlockToolUse) calls.push_back(&b);
      }
      // Text blocks are joined and calls moved to their own array, so the order in which the two
      // were interleaved is lost.
      writeMessage(w, "assistant", m.Text(), calls, "");
      continue;
    }
    // Results are written at once as "tool" messages while text is saved for one "user" message
    // after them. The service wants results directly behind the assistant turn that made the
    // calls, so [text, result] also goes out as tool, then user.
    std::string pending;
    for (const auto& b : m.Blocks) {
      if (b.Type == kBlockText) {
        pending += b.Text;
      } else if (b.Type == kBlockToolResult) {
        // A tool message has no error member, so the prefix carries the flag: "boom" becomes
        // "ERROR: boom".
        writeMessage(w, "tool", b.IsError ? "ERROR: " + b.Content : b.Content, {}, b.ToolUseID);
      }
    }
    // A message whose texts are all empty adds no "user" entry at all.
    if (!pending.empty()) writeMessage(w, "user", pending, {}, "");
  }
  w.EndArray();
  w.Key("stream");
  w.Bool(true);
  w.Key("stream_options");
  w.BeginObject();
  w.Key("include_usage");
  w.Bool(true);
  w.EndObject();
  if (!req.Tools.empty()) {
    w.Key("tools");
    w.BeginArray();
    for (const auto& t : req.Tools) {
      w.BeginObject();
      w.Key("type");
      w.String("function");
      w.Key("function");
      w.BeginObject();
      w.Key("name");
      w.String(t.Name);
      w.Key("description");
      w.String(t.Description);
      w.Key("parameters");
      // The schema is embedded as JSON, not as a string, so a bad one has to fail the whole
      // encoding; the half-written body is dropped with out.
      if (auto s = WriteRawJson(w, t.InputSchema, "parameters"); !s) return Fail(s.error().Wrap("encoding request"));
      w.EndObject();
      w.EndObject();
    }
    w.EndArray();
  }
  // Zero or less leaves the member out, and the limit is then the service's own.
  if (req.MaxTokens > 0) {
    w.Key("max_tokens");
    w.Int(req.MaxTokens);
  }
  w.EndObject();
  return out;
}

std::shared_ptr<Provider> NewCompatProvider(std::string name, std::string baseURL, std::string apiKey,
                                            std::string model, CompatOptions options) {
  if (name.empty()) name = "custom";
  return std::make_shared<CompatProvider>(std::move(name), std::move(baseURL), std::move(apiKey), std::move(model),
                                          std::move(options));
}

}  // namespace kest::engine
