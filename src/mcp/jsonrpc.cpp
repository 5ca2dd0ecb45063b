/*
 * Builds JSON-RPC 2.0 messages as strings through a JsonWriter. Each frame begins with head, which
 * opens the object and leaves it open, so the caller adds its own members and must close it.
 */
#include "mcp/jsonrpc.h"

namespace kest::mcp {

namespace {

void head(JsonWriter& w, const JsonValue* id) {
  w.BeginObject();
  w.Key("jsonrpc");
  w.String("2.0");
  // A null pointer means no id member at all, whereas a pointer to a JSON null still writes one.
  if (id != nullptr) {
    w.Key("id");
    w.Value(*id);
  }
}

// A request (with an id) or a notification (without one); null params are left out.
std::string methodFrame(const JsonValue* id, std::string_view method, const JsonValue& params) {
  std::string out;
  JsonWriter w(out);
  head(w, id);
  w.Key("method");
  w.String(method);
  if (!params.IsNull()) {
    w.Key("params");
    w.Value(params);
  }
  w.EndObject();
  return out;
}

}  // namespace

std::string ResultFrame(const JsonValue& id, const JsonValue& result) {
  std::string out;
  JsonWriter w(out);
  head(w, &id);
  w.Key("result");
  w.Value(result);
  w.EndObject();
  return out;
}

std::string ErrorFrame(const JsonValue& id, int code, std::string_view message) {
  std::string out;
  JsonWriter w(out);
  head(w, &id);
  w.Key("error");
  w.BeginObject();
  w.Key("code");
  w.Int(code);
  w.Key("message");
  w.String(message);
  w.EndObject();
  w.EndObject();
  return out;
}

std::string RequestFrame(int64_t id, std::string_view method, const JsonValue& params) {
  // This local only has to live until methodFrame returns, since the finished frame is a string of
  // its own.
  JsonValue idv(id);
  return methodFrame(&idv, method, params);
}

std::string NotificationFrame(std::string_view method, const JsonValue& params) {
  return methodFrame(nullptr, method, params);
}

}  // namespace kest::mcp
