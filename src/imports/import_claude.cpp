// The Claude export: a list of conversations (alone, or under "conversations" or
// "chats"), whose keys have changed names over the years. Every item is read by its
// alternative keys; a key whose value has the wrong kind counts as absent.
#include <string>
#include <string_view>
#include <vector>

#include "archive/ids.h"
#include "base/json.h"
#include "base/text.h"
#include "imports/import.h"

namespace kest::imports {

using archive::Conversation;
using archive::Message;
using archive::stableID;
using archive::normalizeRole;

namespace {

// The first of the keys whose value is a non-empty string (tested before any
// trimming); "" when none is.
std::string_view firstString(const JsonValue& obj, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const JsonValue* v = obj.FindExact(key);
    if (v != nullptr && v->IsString() && !v->AsString().empty()) return v->AsString();
  }
  return {};
}

// The first of the keys whose value is a list; null when none is.
const JsonValue* firstList(const JsonValue& obj, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const JsonValue* v = obj.FindExact(key);
    if (v != nullptr && v->IsArray()) return v;
  }
  return nullptr;
}

}  // namespace

Result<std::vector<Conversation>> importClaude(std::string_view data, const std::string& source) {
  auto root = ParseJson(data);
  if (!root) return Fail(root.error().Wrap("decoding Claude export"));

  const JsonValue* list = nullptr;
  if (root->IsArray()) {
    list = &*root;
  } else if (root->IsObject()) {
    list = firstList(*root, {"conversations", "chats"});
  }
  if (list == nullptr || list->Size() == 0) return Fail("Claude export contains no conversations");

  const std::string sourceID = stableID({"source", data});
  std::vector<Conversation> out;
  for (const JsonValue& item : list->Items()) {
    if (!item.IsObject()) continue;
    const std::string_view title = firstString(item, {"name", "title", "summary"});
    const std::string_view created = firstString(item, {"created_at", "createdAt"});
    Conversation c;
    c.ID = std::string(firstString(item, {"uuid", "id"}));
    if (c.ID.empty()) c.ID = stableID({"claude", title, created});
    c.Provider = "claude";
    c.Collection = "default";
    c.Title = std::string(TrimSpace(title));
    if (c.Title.empty()) c.Title = "Untitled conversation";
    c.CreatedAt = parseTime(created);
    c.UpdatedAt = parseTime(firstString(item, {"updated_at", "updatedAt"}));
    c.SourceFile = ToValidUTF8(source);  // a path may hold any bytes
    c.SourceID = sourceID;

    if (const JsonValue* messages = firstList(item, {"chat_messages", "messages"})) {
      std::size_t position = 0;
      for (const JsonValue& m : messages->Items()) {
        const std::size_t at = position++;
        if (!m.IsObject()) continue;
        std::string raw(firstString(m, {"text", "content"}));
        if (raw.empty()) {
          if (const JsonValue* content = m.FindExact("content")) raw = extractAny(*content);
        }
        const std::string_view text = TrimSpace(raw);
        if (text.empty()) continue;
        Message& msg = c.Messages.emplace_back();
        msg.ID = std::string(firstString(m, {"uuid", "id"}));
        if (msg.ID.empty()) msg.ID = stableID({c.ID, std::to_string(at), text});
        msg.Role = normalizeRole(firstString(m, {"sender", "role"}));
        msg.Text = std::string(text);
        msg.CreatedAt = parseTime(firstString(m, {"created_at", "createdAt"}));
      }
    }
    if (!c.Messages.empty()) out.push_back(std::move(c));
  }
  if (out.empty()) return Fail("Claude export contains no usable conversations");
  return out;
}

}  // namespace kest::imports
