// capture: the visible messages of a web conversation, merged into the archive as
// one conversation per page. Capturing a page again adds only the messages that
// are new and rewrites only those whose text changed.
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "archive/scope.h"
#include "archive/store.h"
#include "base/hash.h"
#include "base/text.h"
#include "base/time.h"
#include "browserbridge/host.h"
#include "browserbridge/limits.h"
#include "browserbridge/url.h"

namespace kest::browserbridge {
namespace {

// Checks the turns in order and builds their archive messages.
Result<std::vector<archive::Message>> capturedMessages(const std::vector<Turn>& turns,
                                                       std::string_view url, const Time& now) {
  std::vector<archive::Message> out;
  out.reserve(turns.size());
  std::unordered_set<std::string_view> ids;
  std::size_t total = 0;
  for (const Turn& t : turns) {
    if (t.Role != "user" && t.Role != "assistant") {
      return Fail("Only visible user and assistant messages can be captured");
    }
    if (t.ID.empty() || t.ID.size() > kMaxTurnIDBytes || !ids.insert(t.ID).second) {
      return Fail("Messages require unique stable identities");
    }
    if (TrimSpace(t.Text).empty() || t.Text.size() > kMaxMessageBytes) {
      return Fail("Message empty or larger than 128 KiB");
    }
    total += t.Text.size();
    if (total > kMaxCaptureBytes) return Fail("Capture larger than 6 MiB; open fewer messages");
    out.push_back(archive::Message{identity({url, t.ID}), t.Role, t.Text, now});
  }
  return out;
}

}  // namespace

std::string identity(std::initializer_list<std::string_view> parts) { return HashJoinedHex(parts); }

Result<JsonValue> Host::capture(const Request& req) const {
  if (auto valid = validateProject(req.Project.Name, req.Project.WorkspaceID); !valid) {
    return Fail(valid.error());
  }
  auto url = canonical(req.URL);
  if (!url) return Fail(url.error());
  if (RuneCount(req.Title) > kMaxTitleRunes) return Fail("Title too long");
  if (req.Messages.empty() || req.Messages.size() > kMaxCaptureMessages) {
    return Fail("Capture must contain 1\u20131000 visible messages");
  }

  const Time now = Time::Now();
  auto captured = capturedMessages(req.Messages, url->URL, now);
  if (!captured) return Fail(captured.error());

  const std::string conversationID = identity({"browser", url->URL});
  int saved = 0;
  bool forgotten = false;
  auto change = [&](archive::Store& store) -> Status {
    saved = 0;
    forgotten = false;
    archive::Conversation record;
    record.ID = conversationID;
    record.Provider = url->Provider;
    record.Collection = req.Project.Name;
    record.WorkspaceID = req.Project.WorkspaceID;
    record.Title = req.Title;
    record.CreatedAt = now;
    record.UpdatedAt = now;
    record.SourceFile = url->URL;
    record.SourceID = identity({url->URL});

    bool exists = false;
    Time latest;
    for (const archive::Conversation& c : store.Conversations) {
      if (c.ID != record.ID || c.Provider != record.Provider) continue;
      if (c.Collection != record.Collection || c.WorkspaceID != record.WorkspaceID) {
        return Fail("Conversation already belongs to another project; use a new conversation");
      }
      record.Messages.insert(record.Messages.end(), c.Messages.begin(), c.Messages.end());
      record.CreatedAt = c.CreatedAt;
      if (c.UpdatedAt > latest) latest = c.UpdatedAt;
      exists = true;
    }

    std::unordered_map<std::string, std::size_t> position;
    for (std::size_t i = 0; i < record.Messages.size(); ++i) position[record.Messages[i].ID] = i;
    for (const archive::Message& m : *captured) {
      auto it = position.find(m.ID);
      if (it == position.end()) {
        position.emplace(m.ID, record.Messages.size());
        record.Messages.push_back(m);
        ++saved;
      } else if (record.Messages[it->second].Text != m.Text) {
        record.Messages[it->second] = m;
        ++saved;
      }
    }
    if (record.Messages.size() > kMaxSavedMessages) {
      return Fail("Conversation exceeds 20,000 saved messages");
    }

    if (!exists || saved > 0) {
      // Merge keeps a stored record that looks newer than the incoming one. A clock
      // set back since the last capture must not make these messages vanish (nor
      // pass for a forgotten conversation), so the record is never older than the
      // one it replaces.
      if (latest > record.UpdatedAt) record.UpdatedAt = latest;
      std::vector<archive::Conversation> incoming;
      incoming.push_back(std::move(record));
      archive::MergeCounts counts = archive::Merge(store, std::move(incoming));
      // Only a tombstone keeps Merge from taking the record.
      forgotten = counts.Added == 0 && counts.Updated == 0;
    }
    return {};
  };
  if (auto updated = archive::Update(ArchivePath, change); !updated) return Fail(updated.error());
  if (forgotten) return Fail("This conversation was forgotten; automatic capture will not restore it");

  return JsonValue::Object()
      .Set("conversation_id", conversationID)
      .Set("project", ToJson(req.Project))
      .Set("saved", saved);
}

}  // namespace kest::browserbridge
