/*
 * Lists, edits and deletes stored conversations within a search scope and turns the results into
 * JSON. UpdateMemory and Forget check their arguments first, then pass Update a callback that
 * looks the conversation up with findManaged, changes the store in place and fills in the result.
 * The callback refuses when there is no match or more than one, and the result is returned only if
 * Update succeeds. ListMemories reads a store it is given and changes nothing.
 */
#include "archive/manage.h"

#include <algorithm>

#include "archive/ids.h"
#include "archive/scope.h"
#include "archive/write.h"
#include "base/quote.h"
#include "base/text.h"

namespace kest::archive {
namespace {

// A text of up to 240 runes stays whole; one of 241 is cut to 237 and gains three dots, which
// makes 240 again.
constexpr std::size_t kPreviewRunes = 240;
constexpr std::size_t kPreviewCutRunes = 237;

// A rune takes at least one byte, so a string whose byte size is within the limit cannot exceed it
// and needs no counting.
bool overRunes(std::string_view s, std::size_t limit) {
  return s.size() > limit && RuneCount(s) > limit;
}

std::string preview(const Conversation& c) {
  if (c.Messages.empty()) return "";
  std::string text = CollapseSpace(c.Messages.back().Text);
  if (overRunes(text, kPreviewRunes)) {
    std::string cut(CutToRunes(text, kPreviewCutRunes));
    cut.append("...");
    return cut;
  }
  return text;
}

}  // namespace

// normalizeRole never yields "memory", so a message whose role went through it cannot pass this
// test.
bool isExplicitMemory(const Conversation& c) {
  return c.Provider == "kest" && c.Messages.size() == 1 && c.Messages[0].Role == "memory";
}

// Index holds the last match and is meaningful only when Count is 1: matches at 2 and 5 give Index
// 5 and Count 2, which both callers reject as ambiguous.
ManagedMatch findManaged(const Store& store, std::string_view conversationID,
                         const SearchScope& scope) {
  ManagedMatch m;
  for (std::size_t i = 0; i < store.Conversations.size(); ++i) {
    const Conversation& c = store.Conversations[i];
    if (c.ID != conversationID || !matchesScope(c, scope)) continue;
    m.Index = static_cast<int>(i);
    ++m.Count;
  }
  return m;
}

std::vector<MemoryItem> ListMemories(const Store* store, const SearchScope& scope, int limit) {
  std::vector<MemoryItem> items;
  if (store == nullptr || limit <= 0) return items;
  for (const Conversation& c : store->Conversations) {
    if (!matchesScope(c, scope)) continue;
    MemoryItem& item = items.emplace_back();
    item.ConversationID = c.ID;
    item.Provider = c.Provider;
    item.Project = c.Collection;
    item.WorkspaceID = c.WorkspaceID;
    item.Title = c.Title;
    item.Preview = preview(c);
    item.Messages = static_cast<int>(c.Messages.size());
    item.UpdatedAt = c.UpdatedAt;
  }
  // Newest first, with the ID breaking ties; entries equal in both keep their store order.
  std::stable_sort(items.begin(), items.end(), [](const MemoryItem& a, const MemoryItem& b) {
    if (a.UpdatedAt != b.UpdatedAt) return a.UpdatedAt > b.UpdatedAt;
    return a.ConversationID < b.ConversationID;
  });
  // Cutting after the sort keeps the newest items rather than the first ones stored.
  if (items.size() > static_cast<std::size_t>(limit)) items.resize(static_cast<std::size_t>(limit));
  return items;
}

Result<ManageResult> UpdateMemory(const std::string& archivePath, std::string_view conversationID,
                                  std::string_view text, std::string_view title,
                                  const SearchScope& scope) {
  const std::string id(TrimSpace(conversationID));
  if (id.empty()) return Fail("conversation_id cannot be empty");
  const std::string_view body = TrimSpace(text);
  if (body.empty()) return Fail("memory text cannot be empty");
  // The text is measured in bytes after trimming, while the title below is measured in runes
  // before trimming, so spaces around a title count toward its limit.
  if (body.size() > kMaxMemoryTextBytes) return Fail("memory text must be at most 64 KiB");
  if (overRunes(title, kMaxTitleRunes)) return Fail("memory title must be at most 256 characters");
  if (overRunes(id, kMaxConversationIDRunes)) {
    return Fail("conversation_id must be at most 256 characters");
  }
  const std::string_view newTitle = TrimSpace(title);

  ManageResult result;
  auto change = [&](Store& store) -> Status {
    // The lookup runs inside the callback, so the index refers to the same store that is edited
    // below.
    ManagedMatch match = findManaged(store, id, scope);
    if (match.Count == 0) return Fail("memory " + Quote(id) + " was not found in the requested scope");
    if (match.Count > 1) {
      return Fail("memory " + Quote(id) +
                  " is ambiguous; provide its provider, project, and workspace ID");
    }
    Conversation& c = store.Conversations[static_cast<std::size_t>(match.Index)];
    if (!isExplicitMemory(c)) {
      return Fail(
          "only explicit Kest memories can be updated; imported history and session checkpoints "
          "are immutable");
    }
    // A blank title keeps the old one.
    if (!newTitle.empty()) c.Title = std::string(newTitle);
    c.Messages[0].Text = std::string(body);
    c.UpdatedAt = Time::Now().UTC();
    // SourceID follows the new text, while ID is left alone so the conversation can still be found
    // under it.
    c.SourceID = stableID({"source", c.SourceFile, body});
    result.ConversationID = c.ID;
    result.Updated = true;
    result.ArchiveConversations = static_cast<int>(store.Conversations.size());
    return {};
  };
  if (auto s = Update(archivePath, change); !s) return Fail(s.error());
  return result;
}

Result<ManageResult> Forget(const std::string& archivePath, std::string_view conversationID,
                            const SearchScope& scope) {
  const std::string id(TrimSpace(conversationID));
  if (id.empty()) return Fail("conversation_id cannot be empty");
  if (overRunes(id, kMaxConversationIDRunes)) {
    return Fail("conversation_id must be at most 256 characters");
  }

  ManageResult result;
  auto change = [&](Store& store) -> Status {
    ManagedMatch match = findManaged(store, id, scope);
    if (match.Count == 0) {
      return Fail("conversation " + Quote(id) + " was not found in the requested scope");
    }
    if (match.Count > 1) {
      return Fail("conversation " + Quote(id) +
                  " is ambiguous; provide its provider, project, and workspace ID");
    }
    const auto pos = static_cast<std::size_t>(match.Index);
    // The key is taken before the erase below, which destroys the conversation it is built from.
    std::string key = ConversationKey(store.Conversations[pos]);
    // A key already present is not added twice, and the list is sorted again after an insertion.
    if (std::find(store.Tombstones.begin(), store.Tombstones.end(), key) == store.Tombstones.end()) {
      store.Tombstones.push_back(std::move(key));
      std::sort(store.Tombstones.begin(), store.Tombstones.end());
    }
    store.Conversations.erase(store.Conversations.begin() + static_cast<std::ptrdiff_t>(pos));
    result.ConversationID = id;
    result.Forgotten = true;
    result.ArchiveConversations = static_cast<int>(store.Conversations.size());
    return {};
  };
  if (auto s = Update(archivePath, change); !s) return Fail(s.error());
  return result;
}

JsonValue ToJson(const ManageResult& r) {
  JsonValue v = JsonValue::Object();
  v.Set("conversation_id", r.ConversationID);
  // Each flag appears only when set, so the object names just the operation that was done.
  if (r.Updated) v.Set("updated", true);
  if (r.Forgotten) v.Set("forgotten", true);
  v.Set("archive_conversations", r.ArchiveConversations);
  return v;
}

JsonValue ToJson(const MemoryItem& item) {
  JsonValue v = JsonValue::Object();
  v.Set("conversation_id", item.ConversationID);
  v.Set("provider", item.Provider);
  v.Set("project", item.Project);
  if (!item.WorkspaceID.empty()) v.Set("workspace_id", item.WorkspaceID);
  v.Set("title", item.Title);
  v.Set("preview", item.Preview);
  v.Set("messages", item.Messages);
  v.Set("updated_at", item.UpdatedAt.FormatRFC3339Nano());
  return v;
}

}  // namespace kest::archive
