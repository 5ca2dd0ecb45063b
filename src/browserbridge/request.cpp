/*
 * Turns the JSON body of a frame into a Request, and holds the project check and the project's
 * JSON form. decodeRequest parses the body and passes the root to small readers, each of which
 * fills one field or leaves its default. The first member of a wrong kind ends the decoding with
 * an error and no partial request. Decoding checks kinds, not limits: validateProject is a
 * separate step for the caller.
 */
#include "browserbridge/request.h"

#include "base/text.h"
#include "browserbridge/limits.h"

namespace kest::browserbridge {
namespace {

// The member of obj that a record field of this name reads: absent, null, or a
// value of any kind.
const JsonValue* member(const JsonValue& obj, std::string_view name) {
  const JsonValue* v = obj.Find(name);
  return (v == nullptr || v->IsNull()) ? nullptr : v;
}

Error kindError(std::string_view name, const JsonValue& v, std::string_view want) {
  return Error("cannot decode " + std::string(v.TypeName()) + " into " + std::string(name) + " (" +
               std::string(want) + ")");
}

// When the member is absent or null, out is left untouched, so the field keeps the empty string it
// began with.
Status readString(const JsonValue& obj, std::string_view name, std::string& out) {
  const JsonValue* v = member(obj, name);
  if (v == nullptr) return {};
  if (!v->IsString()) return Fail(kindError(name, *v, "string"));
  out = v->AsString();
  return {};
}

Status readProject(const JsonValue& obj, Project& out) {
  const JsonValue* v = member(obj, "project");
  if (v == nullptr) return {};
  if (!v->IsObject()) return Fail(kindError("project", *v, "object"));
  // Errors inside the project name the inner key alone: {"project":{"name":true}} gives "cannot
  // decode bool into name (string)".
  if (auto s = readString(*v, "name", out.Name); !s) return s;
  return readString(*v, "workspace_id", out.WorkspaceID);
}

Status readMessages(const JsonValue& obj, std::vector<Turn>& out) {
  const JsonValue* v = member(obj, "messages");
  if (v == nullptr) return {};
  if (!v->IsArray()) return Fail(kindError("messages", *v, "list"));
  out.reserve(v->Items().size());
  for (const JsonValue& item : v->Items()) {
    Turn t;
    if (!item.IsNull()) {
      if (!item.IsObject()) return Fail(kindError("messages", item, "object"));
      if (auto s = readString(item, "id", t.ID); !s) return Fail(s.error());
      if (auto s = readString(item, "role", t.Role); !s) return Fail(s.error());
      if (auto s = readString(item, "text", t.Text); !s) return Fail(s.error());
    }
    // A null item is still added, as an empty turn, so the turns keep the count and positions of
    // the list sent.
    out.push_back(std::move(t));
  }
  return {};
}

}  // namespace

Result<Request> decodeRequest(std::string_view body) {
  auto parsed = ParseJson(body);
  if (!parsed) return Fail(parsed.error());
  const JsonValue& root = *parsed;
  Request req;
  // The defaults include protocol 0, which differs from kProtocol.
  if (root.IsNull()) return req;
  if (!root.IsObject()) return Fail(kindError("request", root, "object"));

  // Members are read in this fixed order, not in the order of the text: with both "title" and "id"
  // wrong, the error is about "id".
  if (auto s = readString(root, "id", req.ID); !s) return Fail(s.error());
  if (const JsonValue* v = member(root, "protocol")) {
    // A non-number never reaches AsInt64. Numbers such as 1.5 or 99999999999999999999 have no
    // 64-bit integer value and end in the same error.
    auto n = v->IsNumber() ? v->AsInt64() : std::nullopt;
    if (!n) return Fail(kindError("protocol", *v, "integer"));
    req.Protocol = *n;
  }
  if (auto s = readString(root, "action", req.Action); !s) return Fail(s.error());
  if (auto s = readProject(root, req.Project); !s) return Fail(s.error());
  if (auto s = readString(root, "url", req.URL); !s) return Fail(s.error());
  if (auto s = readString(root, "title", req.Title); !s) return Fail(s.error());
  if (auto s = readMessages(root, req.Messages); !s) return Fail(s.error());
  if (auto s = readString(root, "query", req.Query); !s) return Fail(s.error());
  return req;
}

Status validateProject(std::string_view name, std::string_view workspaceID) {
  // The blank test trims but the count does not: a space and 128 letters make 129 and are refused.
  // Characters are counted, not bytes, so 128 two-byte letters pass.
  if (TrimSpace(name).empty() || RuneCount(name) > kMaxProjectRunes) {
    return Fail("Select a project (at most 128 characters)");
  }
  if (workspaceID.size() > kMaxWorkspaceIDBytes) return Fail("Invalid workspace identity");
  return {};
}

JsonValue ToJson(const Project& p) {
  return JsonValue::Object().Set("name", p.Name).Set("workspace_id", p.WorkspaceID);
}

}  // namespace kest::browserbridge
