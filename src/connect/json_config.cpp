/*
 * Adds or removes one server entry in a JSON configuration while keeping the other settings. Both
 * operations read the file, decode it into a JsonValue, edit the servers object in place and pass
 * the encoded whole to writeConfig. Each check that can refuse the file comes before that write,
 * so a refusal leaves the file as it was.
 */
#include "connect/json_config.h"

#include <optional>

#include "base/json.h"
#include "base/text.h"
#include "connect/files.h"

namespace kest::connect {
namespace {

constexpr std::string_view kServersKey = "mcpServers";
constexpr std::string_view kEntryKey = "kest";

std::string notValid(const std::string& path, const Error& cause) {
  return path + " is not valid JSON; Kest left it unchanged: " + cause.message();
}

// Decodes a configuration document; the top level must be an object.
Result<JsonValue> decodeConfig(const std::string& path, std::string_view data) {
  auto doc = ParseJson(data);
  if (!doc) return Fail(doc.error().Rewrite(notValid(path, doc.error())));
  // Null is tested ahead of the general object check to give it a message of its own.
  if (doc->IsNull()) return Fail(path + " must contain a JSON object; Kest left it unchanged");
  if (!doc->IsObject()) {
    return Fail(notValid(path, Error("the top-level value is " + std::string(doc->TypeName()) +
                                     ", not an object")));
  }
  return std::move(*doc);
}

std::string nonObjectServers(const std::string& path) {
  return path + " has a non-object mcpServers setting; Kest left it unchanged";
}

// Sorted keys and a fixed ending make the output depend on the values alone, so installing the
// same entry twice gives the same bytes.
std::string encodeConfig(const JsonValue& doc) {
  std::string out = WriteJson(doc, {.indent = true, .sort_keys = true});
  out.push_back('\n');
  return out;
}

}  // namespace

Result<std::string> installJSON(const std::string& path, const std::string& command,
                                const std::vector<std::string>& args) {
  auto data = readIfExists(path);
  if (!data) return Fail(data.error());
  JsonValue doc = JsonValue::Object();
  // Blank text skips the decoder, which would reject it as incomplete JSON. Only installing allows
  // this; disconnectJSON reports a blank file as an error.
  if (data->has_value() && !TrimSpace(**data).empty()) {
    auto decoded = decodeConfig(path, **data);
    if (!decoded) return Fail(decoded.error());
    doc = std::move(*decoded);
  }

  JsonValue* servers = doc.FindExact(kServersKey);
  if (servers == nullptr || servers->IsNull()) {
    doc.Set(kServersKey, JsonValue::Object());
    // Looked up again because servers was either a null pointer or found a null value; the entry
    // must go into the object now held by doc.
    servers = doc.FindExact(kServersKey);
  } else if (!servers->IsObject()) {
    return Fail(nonObjectServers(path));
  }

  JsonValue entry = JsonValue::Object();
  entry.Set("command", command);
  JsonValue list = JsonValue::Array();
  for (const auto& a : args) list.Push(a);
  entry.Set("args", std::move(list));
  // The entry is replaced whole, and duplicates of it (which a map view would
  // collapse to the last) go too.
  servers->Erase(kEntryKey);
  servers->Set(kEntryKey, std::move(entry));

  return writeConfig(path, encodeConfig(doc));
}

Result<ConfigChange> disconnectJSON(const std::string& path) {
  auto data = readIfExists(path);
  if (!data) return Fail(data.error());
  if (!data->has_value()) return ConfigChange{};

  auto doc = decodeConfig(path, **data);
  if (!doc) return Fail(doc.error());

  JsonValue* servers = doc->FindExact(kServersKey);
  if (servers == nullptr || servers->IsNull()) return ConfigChange{};
  if (!servers->IsObject()) return Fail(nonObjectServers(path));
  // Erase reports how many members it removed. With none, returning here also spares the file from
  // being reformatted.
  if (servers->Erase(kEntryKey) == 0) return ConfigChange{};

  auto backup = writeConfig(path, encodeConfig(*doc));
  if (!backup) return Fail(backup.error());
  return ConfigChange{.changed = true, .backup = std::move(*backup)};
}

}  // namespace kest::connect
