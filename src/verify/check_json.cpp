/*
 * Turns checks into compact JSON and back. Writing goes from a check down to its requests through
 * one JsonWriter, and the order of the calls is the order of the members. Reading builds a fresh
 * value, stops at the first failure and returns it as a Result; each level puts its own position
 * before the message from the level below, so the final text is a path to the faulty member.
 */
#include "verify/check_json.h"

#include <climits>
#include <string_view>

namespace kest::verify {

void WriteHTTPRequest(JsonWriter& w, const HTTPRequest& r) {
  w.BeginObject();
  if (!r.Method.empty()) {
    w.Key("method");
    w.String(r.Method);
  }
  w.Key("path");
  w.String(r.Path);
  if (!r.Body.empty()) {
    w.Key("body");
    w.String(r.Body);
  }
  // Zero stands for unset here, so a request without an expected status reads back the same.
  if (r.ExpectStatus != 0) {
    w.Key("expect_status");
    w.Int(r.ExpectStatus);
  }
  if (!r.ExpectHeader.empty()) {
    w.Key("expect_header");
    w.BeginObject();
    for (const auto& [name, text] : r.ExpectHeader) {  // std::map: ascending by bytes
      w.Key(name);
      w.String(text);
    }
    w.EndObject();
  }
  if (!r.ExpectBodyContains.empty()) {
    w.Key("expect_body_contains");
    w.String(r.ExpectBodyContains);
  }
  w.EndObject();
}

void WriteCheck(JsonWriter& w, const Check& c) {
  w.BeginObject();
  w.Key("type");
  w.String(c.Type);
  if (!c.Command.empty()) {
    w.Key("command");
    w.String(c.Command);
  }
  // Tests presence, not value: an expected exit code of 0 is written, while an empty optional
  // leaves the member out.
  if (c.ExpectExit) {
    w.Key("expect_exit");
    w.Int(*c.ExpectExit);
  }
  if (!c.ExpectContains.empty()) {
    w.Key("expect_contains");
    w.String(c.ExpectContains);
  }
  if (!c.StartCommand.empty()) {
    w.Key("start_command");
    w.String(c.StartCommand);
  }
  if (c.Port != 0) {
    w.Key("port");
    w.Int(c.Port);
  }
  if (!c.Requests.empty()) {
    w.Key("requests");
    w.BeginArray();
    for (const auto& r : c.Requests) WriteHTTPRequest(w, r);
    w.EndArray();
  }
  w.EndObject();
}

std::string CheckJson(const Check& check) {
  std::string out;
  JsonWriter w(out);
  WriteCheck(w, check);
  return out;
}

namespace {

// Joins an element's error to its position: "[1]" + ".port: …", "[1]" + "[0]…" or
// "[1]" + ": expected object, …".
std::string prefixSep(const std::string& msg) {
  // The separator is chosen by the wording of the message. An element of the wrong type itself
  // starts with "expected ", so a change to that text in the decoders also changes how positions
  // are joined.
  if (msg.starts_with("expected ")) return ": " + msg;
  if (msg.starts_with("[")) return msg;
  return "." + msg;
}

Error typeError(std::string_view name, std::string_view want, const JsonValue& got) {
  return Error(std::string(name) + ": expected " + std::string(want) + ", got " +
               std::string(got.TypeName()));
}

// Each reader leaves the target alone when the member is absent or null.
Status readString(const JsonValue& obj, std::string_view name, std::string& out) {
  const JsonValue* v = obj.Get(name);
  // A JSON null also arrives here as nullptr, so it never reaches the type test below.
  if (v == nullptr) return {};
  if (!v->IsString()) return Fail(typeError(name, "string", *v));
  out = v->AsString();
  return {};
}

// Has three outcomes: an error, an empty optional for an absent member, and a number. The caller
// can thus tell an absent member from an explicit 0.
kest::Result<std::optional<int>> readInt(const JsonValue& obj, std::string_view name) {
  const JsonValue* v = obj.Get(name);
  if (v == nullptr) return std::optional<int>();
  if (!v->IsNumber()) return Fail(typeError(name, "integer", *v));
  auto n = v->AsInt64();
  // AsInt64 gives nothing for 1.5. 99999999999 fits in 64 bits but not in an int, so the range
  // must be tested before the cast below. Both errors quote the number as its JSON text.
  if (!n || *n < INT_MIN || *n > INT_MAX) {
    return Fail(Error(std::string(name) + ": " + std::string(v->Text()) + " is not a valid integer"));
  }
  return std::optional<int>(static_cast<int>(*n));
}

Status readIntInto(const JsonValue& obj, std::string_view name, int& out) {
  auto n = readInt(obj, name);
  if (!n) return Fail(n.error());
  // The first star opens the Result, the second the optional. An absent member keeps the default
  // already in out.
  if (*n) out = **n;
  return {};
}

// Members are read in the order of the code, so with several faults the first one here is
// reported, wherever it stands in the JSON. The message carries no index, since only the caller
// knows it.
kest::Result<HTTPRequest> decodeRequest(const JsonValue& v) {
  if (!v.IsObject()) return Fail(Error("expected object, got " + std::string(v.TypeName())));
  HTTPRequest r;
  if (auto s = readString(v, "method", r.Method); !s) return Fail(s.error());
  if (auto s = readString(v, "path", r.Path); !s) return Fail(s.error());
  if (auto s = readString(v, "body", r.Body); !s) return Fail(s.error());
  if (auto s = readIntInto(v, "expect_status", r.ExpectStatus); !s) return Fail(s.error());
  if (const JsonValue* h = v.Get("expect_header")) {
    if (!h->IsObject()) return Fail(typeError("expect_header", "object", *h));
    for (const auto& m : h->Members()) {
      // A null entry adds nothing to the map, in line with null members elsewhere.
      if (m.value.IsNull()) continue;
      if (!m.value.IsString()) return Fail(typeError("expect_header." + m.name, "string", m.value));
      r.ExpectHeader[m.name] = m.value.AsString();  // a repeated name: the last one wins
    }
  }
  if (auto s = readString(v, "expect_body_contains", r.ExpectBodyContains); !s) return Fail(s.error());
  return r;
}

}  // namespace

kest::Result<Check> DecodeCheck(const JsonValue& v) {
  if (!v.IsObject()) return Fail(Error("expected object, got " + std::string(v.TypeName())));
  Check c;
  if (auto s = readString(v, "type", c.Type); !s) return Fail(s.error());
  if (auto s = readString(v, "command", c.Command); !s) return Fail(s.error());
  // Kept as an optional instead of going through readIntInto, which would lose the difference
  // between absent and 0.
  auto exit = readInt(v, "expect_exit");
  if (!exit) return Fail(exit.error());
  c.ExpectExit = *exit;
  if (auto s = readString(v, "expect_contains", c.ExpectContains); !s) return Fail(s.error());
  if (auto s = readString(v, "start_command", c.StartCommand); !s) return Fail(s.error());
  if (auto s = readIntInto(v, "port", c.Port); !s) return Fail(s.error());
  if (const JsonValue* reqs = v.Get("requests")) {
    if (!reqs->IsArray()) return Fail(typeError("requests", "array", *reqs));
    for (std::size_t i = 0; i < reqs->Items().size(); ++i) {
      auto r = decodeRequest(reqs->Items()[i]);
      // The path grows from the inside out: "expect_status: expected integer, got string" becomes
      // "requests[1].expect_status: …" here, and DecodeChecks puts "[1]." before that.
      if (!r) return Fail(Error("requests[" + std::to_string(i) + "]" + prefixSep(r.error().message())));
      c.Requests.push_back(std::move(*r));
    }
  }
  return c;
}

// All or nothing: one bad element fails the whole array, and the checks decoded before it are
// dropped. An empty array gives an empty vector.
kest::Result<std::vector<Check>> DecodeChecks(const JsonValue& v) {
  if (!v.IsArray()) return Fail(Error("expected array, got " + std::string(v.TypeName())));
  std::vector<Check> out;
  for (std::size_t i = 0; i < v.Items().size(); ++i) {
    auto c = DecodeCheck(v.Items()[i]);
    if (!c) return Fail(Error("[" + std::to_string(i) + "]" + prefixSep(c.error().message())));
    out.push_back(std::move(*c));
  }
  return out;
}

}  // namespace kest::verify
