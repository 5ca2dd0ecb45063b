// Qwen Code project files: Claude Code's entry shape, with messages whose role may
// be "model" and whose text sits in `content` or, failing that, in `parts`.
#include <string>
#include <vector>

#include "archive/scope.h"
#include "autosync/transcript.h"
#include "autosync/transcript_reader.h"
#include "base/text.h"

namespace kest::autosync {
namespace {

struct qwenEntry {
  std::string type, uuid, sessionID, timestamp, cwd;
};

bool decodeEntry(const JsonValue& record, qwenEntry* e) {
  return decodeString(record, "type", &e->type) && decodeString(record, "uuid", &e->uuid) &&
         decodeString(record, "sessionId", &e->sessionID) && decodeString(record, "timestamp", &e->timestamp) &&
         decodeString(record, "cwd", &e->cwd);
}

// A string gives one text, even a blank one; a list gives the non-blank text of
// every block whose type, trimmed and lower-cased, is empty or "text"; a list that
// does not decode as blocks, and any other value, gives none.
std::vector<std::string> texts(const JsonValue& v) {
  std::vector<std::string> out;
  if (v.IsString()) {
    out.push_back(v.AsString());
    return out;
  }
  if (!v.IsArray()) return out;
  for (const JsonValue& b : v.Items()) {
    if (b.IsNull()) continue;
    std::string type, text;
    if (!b.IsObject() || !decodeString(b, "type", &type) || !decodeString(b, "text", &text)) return {};
    std::string kind = ToLower(TrimSpace(type));
    if ((kind.empty() || kind == "text") && !TrimSpace(text).empty()) out.push_back(std::move(text));
  }
  return out;
}

Result<bool> qwenRecord(const JsonValue& record, transcriptState& state) {
  qwenEntry entry;
  if (!decodeEntry(record, &entry)) return false;
  if (entry.type != "user" && entry.type != "assistant") return true;
  const JsonValue* message = record.Find("message");
  if (message == nullptr || !(message->IsObject() || message->IsNull())) return true;
  std::string rawRole;
  if (message->IsObject() && !decodeString(*message, "role", &rawRole)) return true;
  std::string role = ToLower(TrimSpace(rawRole));
  if (role == "model") role = "assistant";
  if (role != "user" && role != "assistant") return true;

  if (state.sessionID.empty() && !entry.sessionID.empty()) state.sessionID = entry.sessionID;
  if (state.project.empty() && !TrimSpace(entry.cwd).empty()) {
    state.project = projectName(entry.cwd);
    state.workspaceID = archive::WorkspaceID(entry.cwd);
  }

  std::vector<std::string> found;
  if (message->IsObject()) {
    const JsonValue* content = message->Find("content");
    if (content != nullptr && !content->IsNull()) found = texts(*content);
    if (found.empty()) {
      const JsonValue* parts = message->Find("parts");
      if (parts != nullptr) found = texts(*parts);
    }
  }

  const Time at = parseTime(entry.timestamp);
  for (std::size_t k = 0; k < found.size(); ++k) {
    std::string_view trimmed = TrimSpace(found[k]);
    if (trimmed.empty()) continue;
    std::string text = cutMessageText(trimmed);
    std::string id = k == 0 && !entry.uuid.empty()
                         ? entry.uuid
                         : shortID({state.path(), role, entry.uuid, std::to_string(k), text});
    if (auto s = state.addMessage(role, std::move(id), std::move(text), at); !s) {
      return std::unexpected(s.error());
    }
  }
  return true;
}

}  // namespace

Result<archive::Conversation> parseQwen(const std::string& path) {
  return readTranscript(path, "qwen-code", qwenRecord);
}

}  // namespace kest::autosync
