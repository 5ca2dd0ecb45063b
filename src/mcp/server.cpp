/*
 * Keeps the tools and prompts a server offers and turns requests about them into JSON results.
 * Entries are checked once, when added. A tool call takes two steps: CheckToolCall finds the tool
 * and validates the arguments, and RunTool runs the handler and wraps what it returns. Failures go
 * two ways: a bad request becomes an RpcError, while a tool that fails gives an ordinary result
 * marked isError. Serve passes this object to serveSession with the two descriptors.
 */
#include "mcp/server.h"

#include <exception>
#include <new>
#include <utility>

#include "base/quote.h"
#include "mcp/session.h"

namespace kest::mcp {

namespace {

// Returns the bare unexpected, so it converts to the result type of GetPrompt and of CheckToolCall
// alike.
std::unexpected<RpcError> invalidParams(std::string message) {
  return std::unexpected(RpcError{kInvalidParams, std::move(message)});
}

JsonValue textContent(std::string text) {
  return JsonValue::Array().Push(JsonValue::Object().Set("type", "text").Set("text", std::move(text)));
}

JsonValue errorResult(std::string text) {
  return JsonValue::Object().Set("content", textContent(std::move(text))).Set("isError", true);
}

// A Map is refused too, although it is also published with type object.
Status checkRecord(const Schema& s, std::string_view what) {
  if (s.kind() != Schema::Kind::Object) {
    return Fail(std::string(what) + " schema must be an object record");
  }
  return {};
}

}  // namespace

// The returned view comes from kProtocolVersions or is the latest version, never the caller's
// string, so it does not depend on the request staying alive.
std::string_view NegotiateProtocolVersion(std::string_view requested) {
  for (std::string_view v : kProtocolVersions) {
    if (v == requested) return v;
  }
  return kLatestProtocolVersion;
}

Server::Server(Implementation implementation, std::string instructions)
    : implementation_(std::move(implementation)), instructions_(std::move(instructions)) {}

Status Server::AddTool(Tool tool) {
  if (tool.name.empty()) return Fail("adding a tool: empty name");
  auto fail = [&](std::string why) { return Fail("adding tool " + Quote(tool.name) + ": " + why); };
  // The checks come before the push, so a refused tool leaves the list as it was. Names must be
  // unique, as FindTool returns the first match.
  if (FindTool(tool.name) != nullptr) return fail("already added");
  if (!tool.handler) return fail("no handler");
  if (auto s = checkRecord(tool.input, "input"); !s) return fail(s.error().message());
  if (tool.output) {
    if (auto s = checkRecord(*tool.output, "output"); !s) return fail(s.error().message());
  }
  tools_.push_back(std::move(tool));
  return {};
}

Status Server::AddPrompt(Prompt prompt) {
  if (prompt.name.empty()) return Fail("adding a prompt: empty name");
  if (FindPrompt(prompt.name) != nullptr) return Fail("adding prompt " + Quote(prompt.name) + ": already added");
  if (!prompt.handler) return Fail("adding prompt " + Quote(prompt.name) + ": no handler");
  prompts_.push_back(std::move(prompt));
  return {};
}

const Tool* Server::FindTool(std::string_view name) const {
  for (const auto& t : tools_) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

const Prompt* Server::FindPrompt(std::string_view name) const {
  for (const auto& p : prompts_) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

JsonValue Server::InitializeResult(std::string_view protocol_version) const {
  JsonValue caps = JsonValue::Object();
  // A capability is announced only when something is registered for it, so tools and prompts must
  // be added before this result is built.
  if (!prompts_.empty()) caps.Set("prompts", JsonValue::Object());
  if (!tools_.empty()) caps.Set("tools", JsonValue::Object());
  JsonValue info = JsonValue::Object().Set("name", implementation_.name);
  if (!implementation_.title.empty()) info.Set("title", implementation_.title);
  info.Set("version", implementation_.version);
  JsonValue out = JsonValue::Object()
                      .Set("protocolVersion", protocol_version)
                      .Set("capabilities", std::move(caps))
                      .Set("serverInfo", std::move(info));
  if (!instructions_.empty()) out.Set("instructions", instructions_);
  return out;
}

JsonValue Server::ToolsListResult() const {
  JsonValue list = JsonValue::Array();
  for (const auto& t : tools_) {
    JsonValue v = JsonValue::Object().Set("name", t.name);
    if (!t.title.empty()) v.Set("title", t.title);
    if (!t.description.empty()) v.Set("description", t.description);
    v.Set("inputSchema", t.input.ToJson());
    if (t.output) v.Set("outputSchema", t.output->ToJson());
    const ToolAnnotations& a = t.annotations;
    if (!a.Empty()) {
      JsonValue ann = JsonValue::Object();
      if (!a.title.empty()) ann.Set("title", a.title);
      // Tests whether the hint was set, not its value, so an explicit false is still published.
      if (a.read_only) ann.Set("readOnlyHint", *a.read_only);
      if (a.destructive) ann.Set("destructiveHint", *a.destructive);
      if (a.idempotent) ann.Set("idempotentHint", *a.idempotent);
      if (a.open_world) ann.Set("openWorldHint", *a.open_world);
      v.Set("annotations", std::move(ann));
    }
    list.Push(std::move(v));
  }
  return JsonValue::Object().Set("tools", std::move(list));
}

JsonValue Server::PromptsListResult() const {
  JsonValue list = JsonValue::Array();
  for (const auto& p : prompts_) {
    JsonValue v = JsonValue::Object().Set("name", p.name);
    if (!p.title.empty()) v.Set("title", p.title);
    if (!p.description.empty()) v.Set("description", p.description);
    if (!p.arguments.empty()) {
      JsonValue args = JsonValue::Array();
      for (const auto& a : p.arguments) {
        JsonValue av = JsonValue::Object().Set("name", a.name);
        if (!a.description.empty()) av.Set("description", a.description);
        av.Set("required", a.required);
        args.Push(std::move(av));
      }
      v.Set("arguments", std::move(args));
    }
    list.Push(std::move(v));
  }
  return JsonValue::Object().Set("prompts", std::move(list));
}

std::expected<JsonValue, RpcError> Server::GetPrompt(const JsonValue& params) const {
  const JsonValue* name = params.FindExact("name");
  if (name == nullptr || !name->IsString()) return invalidParams("prompts/get: missing prompt name");
  const Prompt* prompt = FindPrompt(name->AsString());
  if (prompt == nullptr) return invalidParams("unknown prompt " + Quote(name->AsString()));

  PromptArguments args;
  const JsonValue* given = params.FindExact("arguments");
  // Absent and null arguments both mean none, and the handler then gets an empty map.
  if (given != nullptr && !given->IsNull()) {
    if (!given->IsObject()) {
      return invalidParams("invalid arguments for prompt " + Quote(prompt->name) + ": arguments must be an object");
    }
    for (const auto& m : given->Members()) {
      if (!m.value.IsString()) {
        return invalidParams("invalid arguments for prompt " + Quote(prompt->name) + ": argument " + Quote(m.name) +
                             " must be a string");
      }
      // With a repeated name the last value wins.
      args.insert_or_assign(m.name, m.value.AsString());
    }
  }

  // A placeholder, replaced when the handler returns; the paths where it throws leave the function
  // first.
  Result<PromptResult> got = Fail("prompt failed");
  try {
    got = prompt->handler(args);
  } catch (const std::exception& e) {
    return std::unexpected(RpcError{kInternalError, "prompt " + Quote(prompt->name) + " failed: " + e.what()});
  } catch (...) {
    return std::unexpected(RpcError{kInternalError, "prompt " + Quote(prompt->name) + " failed"});
  }
  // An error the handler returns is blamed on the caller's parameters, whereas an exception above
  // is reported as an internal error.
  if (!got) return invalidParams(got.error().message());

  JsonValue out = JsonValue::Object();
  if (!got->description.empty()) out.Set("description", got->description);
  JsonValue messages = JsonValue::Array();
  for (const auto& m : got->messages) {
    messages.Push(JsonValue::Object()
                      .Set("role", m.role)
                      .Set("content", JsonValue::Object().Set("type", "text").Set("text", m.text)));
  }
  out.Set("messages", std::move(messages));
  return out;
}

// Returns the tool with its own copy of the arguments, ready for RunTool. The pointer refers into
// tools_, so it is good only while that entry stays in place.
std::expected<std::pair<const Tool*, JsonValue>, RpcError> Server::CheckToolCall(const JsonValue& params) const {
  const JsonValue* name = params.FindExact("name");
  if (name == nullptr || !name->IsString()) return invalidParams("tools/call: missing tool name");
  const Tool* tool = FindTool(name->AsString());
  if (tool == nullptr) return invalidParams("unknown tool " + Quote(name->AsString()));

  // Missing arguments are validated as an empty object. A tool with a required query then answers
  // that query is missing, while one without required properties passes.
  JsonValue args = JsonValue::Object();
  if (const JsonValue* given = params.FindExact("arguments"); given != nullptr && !given->IsNull()) {
    if (!given->IsObject()) {
      return invalidParams("invalid arguments for tool " + Quote(tool->name) + ": arguments must be an object, not " +
                           std::string(given->TypeName()));
    }
    args = *given;
  }
  if (auto ok = tool->input.Validate(args); !ok) {
    return invalidParams("invalid arguments for tool " + Quote(tool->name) + ": " + ok.error().message());
  }
  return std::pair<const Tool*, JsonValue>{tool, std::move(args)};
}

JsonValue Server::RunTool(const Tool& tool, const ToolCall& call) const {
  // An allocation that fails, in the handler, on a thread it started or while its
  // record is checked and written out, fails this call alone.
  try {
    return runTool(tool, call);
  } catch (const std::bad_alloc&) {
    return errorResult("out of memory");
  }
}

// Turns every outcome of the handler but bad_alloc into a result. The checks go from an error to
// the value's type and then to its schema, and the first that fails decides the text.
JsonValue Server::runTool(const Tool& tool, const ToolCall& call) const {
  Result<JsonValue> got = Fail("no result");
  try {
    got = tool.handler(call);
  } catch (const std::bad_alloc&) {
    // bad_alloc is itself a std::exception, so this clause must come first. Otherwise the next one
    // would report an internal error in place of RunTool's out of memory.
    throw;
  } catch (const std::exception& e) {
    got = Fail(std::string("internal error: ") + e.what());
  } catch (...) {
    got = Fail("internal error");
  }
  if (!got) {
    std::string text = got.error().message();
    // An error with no message still gives the client something to read.
    if (text.empty()) text = "tool " + Quote(tool.name) + " failed";
    return errorResult(std::move(text));
  }
  // An array or a plain value is refused even when the tool has no output schema, since
  // structuredContent has to be an object.
  if (!got->IsObject()) {
    return errorResult("tool " + Quote(tool.name) + " returned " + std::string(got->TypeName()) +
                       " instead of a structured record");
  }
  if (tool.output) {
    if (auto ok = tool.output->Validate(*got); !ok) {
      return errorResult("tool " + Quote(tool.name) +
                         " produced output that does not match its output schema: " + ok.error().message());
    }
  }
  // Written before got is moved from in the next statement. The text and structuredContent carry
  // the same record.
  std::string text = WriteJson(*got);
  return JsonValue::Object().Set("content", textContent(std::move(text))).Set("structuredContent", std::move(*got));
}

Status Server::Serve(const Context& ctx, int in_fd, int out_fd, ServeOptions options) const {
  return serveSession(*this, ctx, in_fd, out_fd, options);
}

}  // namespace kest::mcp
