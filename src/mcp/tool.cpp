/*
 * Gives a tool handler its view of one call and a way to ask the client for its roots. ListRoots
 * checks the declared capability and the channel before it sends the request, then turns the JSON
 * answer into Root values; one malformed entry fails the whole list.
 */
#include "mcp/tool.h"

#include <utility>

namespace kest::mcp {

bool ClientSession::HasRoots() const {
  const JsonValue* roots = capabilities.FindExact("roots");
  return roots != nullptr && roots->IsObject();
}

ToolCall::ToolCall(std::string tool, JsonValue arguments, ClientSession client, Context ctx, ClientChannel* channel)
    : tool_(std::move(tool)),
      arguments_(std::move(arguments)),
      client_(std::move(client)),
      ctx_(std::move(ctx)),
      channel_(channel) {}

Result<std::vector<Root>> ToolCall::ListRoots(std::chrono::milliseconds limit) const {
  if (!client_.HasRoots()) return Fail("client did not declare the roots capability");
  if (channel_ == nullptr) return Fail("no client connection");
  auto answer = channel_->Request("roots/list", JsonValue(), limit, ctx_);
  if (!answer) return std::unexpected(answer.error());
  const JsonValue* list = answer->FindExact("roots");
  if (list == nullptr || !list->IsArray()) return Fail("roots/list: the answer has no roots list");
  std::vector<Root> roots;
  for (const auto& item : list->Items()) {
    const JsonValue* uri = item.FindExact("uri");
    if (uri == nullptr || !uri->IsString()) return Fail("roots/list: a root has no uri");
    Root r;
    r.uri = uri->AsString();
    // The name is optional: when it is missing or not a string, r.name stays empty and the root is
    // kept, unlike a root without a uri.
    if (const JsonValue* name = item.FindExact("name"); name != nullptr && name->IsString()) {
      r.name = name->AsString();
    }
    roots.push_back(std::move(r));
  }
  return roots;
}

}  // namespace kest::mcp
