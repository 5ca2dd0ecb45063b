// The ChatGPT export: a JSON list of conversations, each a tree of message nodes in
// which every edit and regenerated answer is kept as a branch. Only the branch that
// ends at the conversation's current node is imported.
//
// The conversation and node records are read strictly (a member of the wrong kind
// fails the whole export, as a damaged file should), while a message that does not
// decode only drops that node: exports carry message shapes that change over time.
#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "archive/ids.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/text.h"
#include "imports/import.h"

namespace kest::imports {

using archive::Conversation;
using archive::Message;
using archive::stableID;
using archive::normalizeRole;

namespace {

struct chatGPTNode {
  std::string_view id;
  std::string_view parent;
  const JsonValue* message = nullptr;  // null: no message
};

struct chatGPTExport {
  std::string_view id;
  std::string_view title;
  std::string_view createTime;  // the number's text; "" when not given
  std::string_view updateTime;
  std::string_view currentNode;
  // Mapping keys in file order with the last node of each key, as a map would
  // hold them.
  std::unordered_map<std::string_view, chatGPTNode> mapping;
};

constexpr std::string_view kKindNames[] = {"null", "a boolean", "a number", "a string", "a list",
                                           "an object"};

// Reads JSON values into the records above, naming where a value of the wrong kind
// was found.
class Decoder {
 public:
  bool exports(const JsonValue& root, std::vector<chatGPTExport>& out) {
    if (root.IsNull()) return true;
    if (!expect(root, JsonType::Array, "export")) return false;
    out.reserve(root.Size());
    std::size_t i = 0;
    for (const JsonValue& item : root.Items()) {
      where_ = "conversation " + std::to_string(i++);
      if (!conversation(item, out.emplace_back())) return false;
    }
    return true;
  }

  const std::string& error() const { return error_; }

 private:
  bool expect(const JsonValue& v, JsonType type, std::string_view what) {
    if (v.Type() == type) return true;
    error_ = where_.empty() ? std::string(what) : where_ + ": " + std::string(what);
    error_ += ": expected " + std::string(kKindNames[static_cast<int>(type)]) + ", found " +
              std::string(kKindNames[static_cast<int>(v.Type())]);
    return false;
  }

  bool string(const JsonValue& obj, std::string_view key, std::string_view& out) {
    const JsonValue* v = obj.Find(key);
    if (v == nullptr || v->IsNull()) return true;
    if (!expect(*v, JsonType::String, key)) return false;
    out = v->AsString();
    return true;
  }

  // A number kept as its text. A string holding a JSON number is taken as that
  // number, as lenient readers of this format do.
  bool number(const JsonValue& obj, std::string_view key, std::string_view& out) {
    const JsonValue* v = obj.Find(key);
    if (v == nullptr || v->IsNull()) return true;
    if (v->IsNumber()) {
      out = v->Text();
      return true;
    }
    if (v->IsString() && IsJsonNumber(v->AsString())) {
      out = v->AsString();
      return true;
    }
    return expect(*v, JsonType::Number, key);
  }

  bool conversation(const JsonValue& v, chatGPTExport& out) {
    if (v.IsNull()) return true;
    if (!expect(v, JsonType::Object, "conversation")) return false;
    if (!string(v, "id", out.id) || !string(v, "title", out.title) ||
        !number(v, "create_time", out.createTime) || !number(v, "update_time", out.updateTime) ||
        !string(v, "current_node", out.currentNode)) {
      return false;
    }
    const JsonValue* mapping = v.Find("mapping");
    if (mapping == nullptr || mapping->IsNull()) return true;
    if (!expect(*mapping, JsonType::Object, "mapping")) return false;
    out.mapping.reserve(mapping->Size());
    const std::string outer = where_;
    for (const JsonMember& m : mapping->Members()) {
      where_ = outer + ": mapping " + Quote(m.name);
      chatGPTNode node;
      if (!nodeOf(m.value, node)) return false;
      out.mapping.insert_or_assign(std::string_view(m.name), node);
    }
    where_ = outer;
    return true;
  }

  bool nodeOf(const JsonValue& v, chatGPTNode& out) {
    // A null node is an empty one: no message and no parent.
    if (v.IsNull()) return true;
    if (!expect(v, JsonType::Object, "node")) return false;
    if (!string(v, "id", out.id) || !string(v, "parent", out.parent)) return false;
    if (const JsonValue* children = v.Find("children"); children && !children->IsNull()) {
      if (!expect(*children, JsonType::Array, "children")) return false;
      for (const JsonValue& child : children->Items()) {
        if (!child.IsNull() && !expect(child, JsonType::String, "children")) return false;
      }
    }
    if (const JsonValue* message = v.Find("message"); message && !message->IsNull()) {
      out.message = message;
    }
    return true;
  }

  std::string where_;
  std::string error_;
};

struct chatGPTMessage {
  std::string_view id;
  std::string_view role;
  std::string_view createTime;
  std::string text;
};

// Decodes one node's message; false when it has another shape than a message, in
// which case the node is skipped.
bool decodeMessage(const JsonValue& v, chatGPTMessage& out) {
  if (!v.IsObject()) return false;
  auto str = [](const JsonValue& obj, std::string_view key, std::string_view& dst) {
    const JsonValue* m = obj.Find(key);
    if (m == nullptr || m->IsNull()) return true;
    if (!m->IsString()) return false;
    dst = m->AsString();
    return true;
  };
  if (!str(v, "id", out.id)) return false;
  if (const JsonValue* author = v.Find("author"); author && !author->IsNull()) {
    if (!author->IsObject() || !str(*author, "role", out.role)) return false;
  }
  if (const JsonValue* t = v.Find("create_time"); t && !t->IsNull()) {
    if (t->IsNumber()) {
      out.createTime = t->Text();
    } else if (t->IsString() && IsJsonNumber(t->AsString())) {
      out.createTime = t->AsString();
    } else {
      return false;
    }
  }
  std::string_view contentText;
  const JsonValue* parts = nullptr;
  if (const JsonValue* content = v.Find("content"); content && !content->IsNull()) {
    if (!content->IsObject()) return false;
    if (const JsonValue* p = content->Find("parts"); p && !p->IsNull()) {
      if (!p->IsArray()) return false;
      parts = p;
    }
    if (!str(*content, "text", contentText)) return false;
  }
  if (parts != nullptr) {
    const std::string joined = extractAny(*parts);
    out.text = TrimSpace(joined);
  }
  if (out.text.empty()) out.text = TrimSpace(contentText);
  return true;
}

// The keys of the active branch, root first.
Result<std::vector<const chatGPTNode*>> activeChatGPTNodes(const chatGPTExport& conv) {
  std::string_view start = conv.currentNode;
  if (start.empty()) {
    std::unordered_set<std::string_view> parents;
    for (const auto& [key, node] : conv.mapping) {
      if (!node.parent.empty()) parents.insert(node.parent);
    }
    std::size_t leaves = 0;
    for (const auto& [key, node] : conv.mapping) {
      if (!parents.contains(key)) {
        ++leaves;
        start = key;
      }
    }
    if (leaves != 1) {
      return Fail("missing current_node and found " + std::to_string(leaves) + " possible branches");
    }
  }
  std::vector<const chatGPTNode*> branch;
  std::unordered_set<std::string_view> visited;
  for (std::string_view key = start; !key.empty();) {
    if (!visited.insert(key).second) return Fail("cycle in message branch at " + Quote(key));
    auto it = conv.mapping.find(key);
    if (it == conv.mapping.end()) return Fail("message branch references missing node " + Quote(key));
    branch.push_back(&it->second);
    key = it->second.parent;
  }
  std::reverse(branch.begin(), branch.end());
  return branch;
}

}  // namespace

Result<std::vector<Conversation>> importChatGPT(std::string_view data, const std::string& source) {
  auto root = ParseFirstJsonValue(data);
  if (!root) return Fail(root.error().Wrap("decoding ChatGPT export"));
  std::vector<chatGPTExport> exports;
  Decoder decoder;
  if (!decoder.exports(*root, exports)) return Fail(Error(decoder.error()).Wrap("decoding ChatGPT export"));
  if (exports.empty()) return Fail("ChatGPT export contains no conversations");

  const std::string sourceID = stableID({"source", data});
  std::vector<Conversation> out;
  for (const chatGPTExport& conv : exports) {
    Conversation c;
    c.ID = std::string(conv.id);
    if (c.ID.empty()) c.ID = stableID({"chatgpt", conv.title, conv.createTime});
    c.Provider = "chatgpt";
    c.Collection = "default";
    c.Title = std::string(TrimSpace(conv.title));
    if (c.Title.empty()) c.Title = "Untitled conversation";
    c.CreatedAt = unixNumber(conv.createTime);
    c.UpdatedAt = unixNumber(conv.updateTime);
    c.SourceFile = ToValidUTF8(source);  // a path may hold any bytes
    c.SourceID = sourceID;

    auto branch = activeChatGPTNodes(conv);
    if (!branch) return Fail(branch.error().Wrap("conversation " + Quote(c.Title)));
    for (const chatGPTNode* node : *branch) {
      if (node->message == nullptr) continue;
      chatGPTMessage m;
      if (!decodeMessage(*node->message, m) || m.text.empty()) continue;
      Message& msg = c.Messages.emplace_back();
      msg.ID = std::string(m.id.empty() ? node->id : m.id);
      msg.Role = normalizeRole(m.role);
      msg.Text = std::move(m.text);
      msg.CreatedAt = unixNumber(m.createTime);
    }
    if (!c.Messages.empty()) out.push_back(std::move(c));
  }
  if (out.empty()) return Fail("ChatGPT export contains no usable conversations");
  return out;
}

}  // namespace kest::imports
