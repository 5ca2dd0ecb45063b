// The lenient reader: any JSON form of a store, through the program's DOM reader.
// Member names match exactly first, then without regard to case; null stands for
// an empty list, an empty string or an unset time; unknown members are ignored.
// A member of the wrong kind is an error that names where it was found.
#include <string>

#include "archive/codec.h"
#include "base/json.h"

namespace kest::archive {
namespace {

// Walks the parsed tree from the top and fills one Store. Each helper returns false on the first
// mismatch after putting a message in error_, and run turns that message into the returned error
// through fail(), so a partly filled Store never reaches the caller. path_ holds the place of the
// record being read and must be set before conversation() is called, because at() puts it in front
// of member names.
class LenientDecoder {
 public:
  Result<Store> run(const JsonValue& root) {
    Store s;
    // Version stays 0 when the root is null or the member is missing or null.
    s.Version = 0;
    if (root.IsNull()) return s;
    if (!expect(root, JsonType::Object, "store")) return fail();

    if (const JsonValue* v = root.Find("version"); v && !v->IsNull()) {
      if (!expect(*v, JsonType::Number, "version")) return fail();
      auto n = v->AsInt64();
      if (!n) {
        error_ = "version: " + std::string(v->Text()) + " is not an integer";
        return fail();
      }
      s.Version = *n;
    }
    if (const JsonValue* v = root.Find("conversations"); v && !v->IsNull()) {
      if (!expect(*v, JsonType::Array, "conversations")) return fail();
      s.Conversations.reserve(v->Size());
      std::size_t i = 0;
      for (const JsonValue& item : v->Items()) {
        path_ = "conversations[" + std::to_string(i++) + "]";
        if (!conversation(item, s.Conversations.emplace_back())) return fail();
      }
    }
    if (const JsonValue* v = root.Find("tombstones"); v && !v->IsNull()) {
      if (!expect(*v, JsonType::Array, "tombstones")) return fail();
      std::size_t i = 0;
      for (const JsonValue& item : v->Items()) {
        path_.clear();
        // The element is added before it is read, so a null tombstone stays in the list as an
        // empty string.
        if (!string(item, "tombstones[" + std::to_string(i++) + "]", s.Tombstones.emplace_back())) {
          return fail();
        }
      }
    }
    return s;
  }

 private:
  std::unexpected<Error> fail() { return Fail(error_); }

  bool expect(const JsonValue& v, JsonType type, std::string_view where) {
    if (v.Type() == type) return true;
    // Indexed by the numeric value of JsonType, so the order here must follow the enumerators.
    static constexpr std::string_view kNames[] = {"null", "a boolean", "a number",
                                                  "a string", "an array", "an object"};
    error_ = std::string(where) + ": expected " + std::string(kNames[static_cast<int>(type)]) +
             ", found " + std::string(kNames[static_cast<int>(v.Type())]);
    return false;
  }

  std::string at(std::string_view name) const {
    // With path_ "conversations[2]" and name "title" this gives "conversations[2].title"; with an
    // empty path_, just the name.
    return path_.empty() ? std::string(name) : path_ + "." + std::string(name);
  }

  bool string(const JsonValue& v, const std::string& where, std::string& out) {
    // Null succeeds without touching out, which is still empty in a newly added record.
    if (v.IsNull()) return true;
    if (!expect(v, JsonType::String, where)) return false;
    out = v.AsString();
    return true;
  }

  bool member(const JsonValue& obj, std::string_view name, std::string& out) {
    const JsonValue* v = obj.Find(name);
    // A missing member counts as success and leaves out as it was.
    return v == nullptr || string(*v, at(name), out);
  }

  bool time(const JsonValue& obj, std::string_view name, Time& out) {
    const JsonValue* v = obj.Find(name);
    if (v == nullptr || v->IsNull()) return true;
    if (!expect(*v, JsonType::String, at(name))) return false;
    auto t = ParseRFC3339(v->AsString());
    if (!t) {
      error_ = at(name) + ": " + t.error().message();
      return false;
    }
    out = *t;
    return true;
  }

  bool conversation(const JsonValue& v, Conversation& c) {
    // The caller has already added c, so a null conversation keeps its place as a default record.
    if (v.IsNull()) return true;
    if (!expect(v, JsonType::Object, path_)) return false;
    if (!member(v, "id", c.ID) || !member(v, "provider", c.Provider) ||
        !member(v, "collection", c.Collection) || !member(v, "workspace_id", c.WorkspaceID) ||
        !member(v, "title", c.Title) || !time(v, "created_at", c.CreatedAt) ||
        !time(v, "updated_at", c.UpdatedAt) || !member(v, "source_file", c.SourceFile) ||
        !member(v, "source_id", c.SourceID)) {
      return false;
    }
    const JsonValue* list = v.Find("messages");
    if (list == nullptr || list->IsNull()) return true;
    if (!expect(*list, JsonType::Array, at("messages"))) return false;
    c.Messages.reserve(list->Size());
    // path_ is overwritten for each message, so the prefix is kept apart; appending to path_
    // itself would give "conversations[2].messages[0].messages[1]" for the second message.
    const std::string base = path_;
    std::size_t i = 0;
    for (const JsonValue& item : list->Items()) {
      path_ = base + ".messages[" + std::to_string(i++) + "]";
      Message& m = c.Messages.emplace_back();
      // A null message also keeps its place, so the list matches the input in length and order.
      if (item.IsNull()) continue;
      if (!expect(item, JsonType::Object, path_)) return false;
      if (!member(item, "id", m.ID) || !member(item, "role", m.Role) ||
          !member(item, "text", m.Text) || !time(item, "created_at", m.CreatedAt)) {
        return false;
      }
    }
    path_ = base;
    return true;
  }

  std::string path_;
  // Meaningful only after a helper has returned false.
  std::string error_;
};

}  // namespace

Result<Store> decodeStoreLenient(std::string_view input) {
  auto root = ParseJson(input);
  if (!root) return Fail(root.error());
  return LenientDecoder().run(*root);
}

}  // namespace kest::archive
