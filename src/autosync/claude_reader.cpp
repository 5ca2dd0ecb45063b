// Claude Code project files: one entry per line; entries of type "user" and
// "assistant" carry a message whose content is a string or a list of blocks, of
// which the "text" blocks are visible.
#include <string>
#include <vector>

#include "archive/scope.h"
#include "autosync/transcript.h"
#include "autosync/transcript_reader.h"
#include "base/text.h"

namespace kest::autosync {
namespace {

struct claudeEntry {
  std::string type, uuid, sessionID, timestamp, cwd;
};

bool decodeEntry(const JsonValue& record, claudeEntry* e) {
  return decodeString(record, "type", &e->type) && decodeString(record, "uuid", &e->uuid) &&
         decodeString(record, "sessionId", &e->sessionID) && decodeString(record, "timestamp", &e->timestamp) &&
         decodeString(record, "cwd", &e->cwd);
}

// The texts of a message's content: a string is one text; a list gives the text of
// each "text" block (blank ones too, so that they keep their number); anything
// else, including a list that does not decode as blocks, gives none.
std::vector<std::string> contentTexts(const JsonValue* content) {
  std::vector<std::string> out;
  if (content == nullptr) return out;
  if (content->IsString()) {
    out.push_back(content->AsString());
    return out;
  }
  if (!content->IsArray()) return out;
  for (const JsonValue& b : content->Items()) {
    if (b.IsNull()) continue;
    std::string type, text;
    if (!b.IsObject() || !decodeString(b, "type", &type) || !decodeString(b, "text", &text)) return {};
    if (type == "text") out.push_back(std::move(text));
  }
  return out;
}

Result<bool> claudeRecord(const JsonValue& record, transcriptState& state) {
  claudeEntry entry;
  if (!decodeEntry(record, &entry)) return false;
  if (entry.type != "user" && entry.type != "assistant") return true;
  const JsonValue* message = record.Find("message");
  if (message == nullptr || !(message->IsObject() || message->IsNull())) return true;
  std::string messageID, role;
  if (message->IsObject() &&
      (!decodeString(*message, "id", &messageID) || !decodeString(*message, "role", &role))) {
    return true;
  }
  if (role != "user" && role != "assistant") return true;

  if (state.sessionID.empty() && !entry.sessionID.empty()) state.sessionID = entry.sessionID;
  if (state.project.empty()) {
    state.project = projectName(entry.cwd);
    state.workspaceID = archive::WorkspaceID(entry.cwd);
  }

  const Time at = parseTime(entry.timestamp);
  std::vector<std::string> texts = contentTexts(message->IsObject() ? message->Find("content") : nullptr);
  std::string_view uuid = TrimSpace(entry.uuid);
  std::string_view ownID = uuid.empty() ? TrimSpace(messageID) : uuid;
  for (std::size_t k = 0; k < texts.size(); ++k) {
    std::string_view trimmed = TrimSpace(texts[k]);
    if (trimmed.empty()) continue;
    std::string text = cutMessageText(trimmed);
    // Later blocks are identified by role, position and text alone, so equal blocks
    // of two records count as duplicates.
    std::string id = k == 0 && !ownID.empty() ? std::string(ownID)
                                               : shortID({state.path(), role, std::to_string(k), text});
    if (auto s = state.addMessage(role, std::move(id), std::move(text), at); !s) {
      return std::unexpected(s.error());
    }
  }
  return true;
}

}  // namespace

Result<archive::Conversation> parseClaude(const std::string& path) {
  return readTranscript(path, "claude-code", claudeRecord);
}

}  // namespace kest::autosync
