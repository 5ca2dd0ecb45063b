// Codex session files: one envelope per line with a timestamp, a type and a payload.
// "session_meta" payloads name the session and its working directory; "response_item"
// payloads of type "message" carry the user's and the assistant's text blocks.
#include <string>

#include "archive/scope.h"
#include "autosync/transcript.h"
#include "autosync/transcript_reader.h"
#include "base/text.h"

namespace kest::autosync {
namespace {

struct codexMeta {
  std::string id, sessionID, cwd, timestamp;
};

// The payload decodes as a record: an object, or null for an empty one.
bool decodeMeta(const JsonValue& payload, codexMeta* meta) {
  // A null payload succeeds with meta left empty, so codexRecord then resets the session ID to
  // empty.
  if (payload.IsNull()) return true;
  if (!payload.IsObject()) return false;
  return decodeString(payload, "id", &meta->id) && decodeString(payload, "session_id", &meta->sessionID) &&
         decodeString(payload, "cwd", &meta->cwd) && decodeString(payload, "timestamp", &meta->timestamp);
}

struct codexBlock {
  std::string type, text;
};

// content mirrors the payload's list one to one, null entries included as empty blocks, because
// message IDs depend on its size and positions.
struct codexItem {
  std::string type, id, role;
  std::vector<codexBlock> content;
};

// One malformed block rejects the whole item, and codexRecord then skips it, good blocks included.
// On false, item may be partly filled.
bool decodeItem(const JsonValue& payload, codexItem* item) {
  if (payload.IsNull()) return true;
  if (!payload.IsObject()) return false;
  if (!decodeString(payload, "type", &item->type) || !decodeString(payload, "id", &item->id) ||
      !decodeString(payload, "role", &item->role)) {
    return false;
  }
  const JsonValue* content = payload.Find("content");
  if (content == nullptr || content->IsNull()) return true;
  if (!content->IsArray()) return false;
  item->content.reserve(content->Size());
  for (const JsonValue& b : content->Items()) {
    codexBlock block;
    if (!b.IsNull()) {
      if (!b.IsObject() || !decodeString(b, "type", &block.type) || !decodeString(b, "text", &block.text)) {
        return false;
      }
    }
    item->content.push_back(std::move(block));
  }
  return true;
}

// Both values are trimmed; the result is empty when both are blank.
std::string firstNonBlank(std::string_view a, std::string_view b) {
  std::string_view ta = TrimSpace(a);
  if (!ta.empty()) return std::string(ta);
  return std::string(TrimSpace(b));
}

// Returns false just for an envelope whose timestamp or type does not decode. Skipped records
// return true, and an error comes from addMessage alone.
Result<bool> codexRecord(const JsonValue& record, transcriptState& state) {
  std::string timestamp, type;
  if (!decodeString(record, "timestamp", &timestamp) || !decodeString(record, "type", &type)) return false;
  const JsonValue* payload = record.Find("payload");

  if (type == "session_meta") {
    codexMeta meta;
    // Each session_meta that decodes overwrites these fields, even with empty values, so the last
    // one counts; one that does not decode changes nothing.
    if (payload != nullptr && decodeMeta(*payload, &meta)) {
      state.sessionID = firstNonBlank(meta.id, meta.sessionID);
      state.project = projectName(meta.cwd);
      state.workspaceID = archive::WorkspaceID(meta.cwd);
      // The payload's own timestamp wins; the envelope's stands in when it is blank.
      state.createdAt = parseTime(TrimSpace(meta.timestamp).empty() ? timestamp : meta.timestamp);
    }
    return true;
  }
  if (type != "response_item") return true;

  codexItem item;
  if (payload == nullptr || !decodeItem(*payload, &item)) return true;
  if (item.type != "message" || (item.role != "user" && item.role != "assistant")) return true;
  const Time at = parseTime(timestamp);
  // An item "m1" with one block keeps "m1" as its message ID; with two, each ID is a hash that
  // includes k, 0 or 1. Skipped blocks still count in k and in the size, and the hash takes the
  // trimmed text before cutMessageText.
  for (std::size_t k = 0; k < item.content.size(); ++k) {
    const codexBlock& block = item.content[k];
    if (block.type != "input_text" && block.type != "output_text") continue;
    std::string_view text = TrimSpace(block.text);
    if (text.empty()) continue;
    // Multi-block items give every block an ID of its own, the first one included.
    std::string id = !item.id.empty() && item.content.size() <= 1
                         ? item.id
                         : shortID({state.path(), item.role, item.id, std::to_string(k), text});
    if (auto s = state.addMessage(item.role, std::move(id), cutMessageText(text), at); !s) {
      return std::unexpected(s.error());
    }
  }
  return true;
}

}  // namespace

Result<archive::Conversation> parseCodex(const std::string& path) {
  return readTranscript(path, "codex", codexRecord);
}

}  // namespace kest::autosync
