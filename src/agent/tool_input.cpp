#include "agent/tool_input.h"

#include "agent/tool_support.h"
#include "base/json.h"
#include "verify/check_json.h"

namespace kest::agent {

namespace {

// Reads one member into out; a failure is kept as the input's problem when it is
// the first, and leaves out as it was.
template <typename T, typename V>
void take(Result<V> got, T& out, std::optional<Error>& err) {
  if (got) {
    out = std::move(*got);
  } else if (!err) {
    err = std::move(got.error());
  }
}

// The raw input as an object; an input that is none decodes as an empty object
// with its problem noted.
JsonValue object(std::string_view raw, std::optional<Error>& err) {
  Result<JsonValue> obj = decodeToolInput(raw);
  if (obj) return std::move(*obj);
  err = std::move(obj.error());
  return JsonValue::Object();
}

// The list of checks, which is present.
Result<std::vector<verify::Check>> checksMember(const JsonValue& list) {
  if (!list.IsArray()) return Fail(JsonKindError("checks", list, "array"));
  Result<std::vector<verify::Check>> decoded = verify::DecodeChecks(list);
  if (!decoded) return Fail("checks" + decoded.error().message());
  return decoded;
}

}  // namespace

decodedInput<fileInput> decodeFileInput(std::string_view raw) {
  decodedInput<fileInput> d;
  JsonValue obj = object(raw, d.err);
  take(stringMember(obj, "path"), d.in.path, d.err);
  return d;
}

decodedInput<writeFileInput> decodeWriteFileInput(std::string_view raw) {
  decodedInput<writeFileInput> d;
  JsonValue obj = object(raw, d.err);
  take(stringMember(obj, "path"), d.in.path, d.err);
  take(stringMember(obj, "content"), d.in.content, d.err);
  return d;
}

decodedInput<searchInput> decodeSearchInput(std::string_view raw) {
  decodedInput<searchInput> d;
  JsonValue obj = object(raw, d.err);
  take(stringMember(obj, "query"), d.in.query, d.err);
  return d;
}

decodedInput<commandInput> decodeCommandInput(std::string_view raw) {
  decodedInput<commandInput> d;
  JsonValue obj = object(raw, d.err);
  take(stringMember(obj, "command"), d.in.command, d.err);
  return d;
}

decodedInput<setupInput> decodeSetupInput(std::string_view raw) {
  decodedInput<setupInput> d;
  JsonValue obj = object(raw, d.err);
  take(stringMember(obj, "language"), d.in.language, d.err);
  take(stringMember(obj, "module"), d.in.module, d.err);
  take(stringListMember(obj, "deps"), d.in.deps, d.err);
  return d;
}

decodedInput<verifyInput> decodeVerifyInput(std::string_view raw) {
  decodedInput<verifyInput> d;
  JsonValue obj = object(raw, d.err);
  if (const JsonValue* list = obj.Get("checks")) take(checksMember(*list), d.in.checks, d.err);
  return d;
}

}  // namespace kest::agent
