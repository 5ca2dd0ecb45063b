/*
 * Decides which workspace and scope a conversation belongs to, and on that basis merges
 * conversations into a loaded store and finds them there. Scope tests build on the workspace rule,
 * and the look-up of a source applies them to each conversation with the right ID. Merging goes by
 * conversation key instead and shares only the rule about providers bound to a workspace. Only
 * merging changes the store.
 */
#include "archive/scope.h"

#include <unordered_map>
#include <unordered_set>

#include "base/hash.h"
#include "base/paths.h"
#include "base/text.h"

namespace kest::archive {

std::string WorkspaceID(std::string_view path) {
  std::string_view trimmed = TrimSpace(path);
  if (trimmed.empty()) return "";
  // Cleaning and lower-casing come before hashing so that spellings of one folder agree:
  // "C:/Work/Proj/" and "c:\work\proj" give the same ID.
  const std::string cleaned = ToLower(CleanWindowsPath(trimmed));
  return Sha256Hex(cleaned).substr(0, 24);
}

bool workspaceBoundProvider(std::string_view provider) {
  return provider == "codex" || provider == "claude-code";
}

bool matchesWorkspace(const Conversation& c, std::string_view workspaceID) {
  if (workspaceID.empty()) return true;
  if (c.WorkspaceID == workspaceID) return true;
  // A conversation without a workspace counts as shared by all of them, except for the bound
  // providers.
  return c.WorkspaceID.empty() && !workspaceBoundProvider(c.Provider);
}

bool matchesScope(const Conversation& c, const SearchScope& scope) {
  if (!scope.Collection.empty() && c.Collection != scope.Collection) return false;
  if (!scope.Provider.empty() && c.Provider != scope.Provider) return false;
  return matchesWorkspace(c, scope.WorkspaceID);
}

MergeCounts Merge(Store& store, std::vector<Conversation> incoming) {
  MergeCounts counts;
  std::unordered_set<std::string> tombstones(store.Tombstones.begin(), store.Tombstones.end());
  // Holds indexes, not pointers, because push_back below may move the conversations in memory.
  std::unordered_map<std::string, std::size_t> positions;
  positions.reserve(store.Conversations.size() + incoming.size());
  for (std::size_t i = 0; i < store.Conversations.size(); ++i) {
    positions[ConversationKey(store.Conversations[i])] = i;  // the later one wins
  }

  for (Conversation& c : incoming) {
    // Built before c is moved from; the code below still needs it after the move.
    std::string key = ConversationKey(c);
    if (tombstones.contains(key)) continue;

    if (auto it = positions.find(key); it != positions.end()) {
      Conversation& stored = store.Conversations[it->second];
      // Only a strictly earlier time loses. An undated conversation or one with an equal time
      // replaces the stored one.
      if (!c.UpdatedAt.IsZero() && c.UpdatedAt.Before(stored.UpdatedAt)) continue;
      stored = std::move(c);
      ++counts.Updated;
      continue;
    }

    // Codex and Claude Code transcripts were once stored without their workspace.
    // Such a record is upgraded in place when the transcript comes back with one,
    // and if it was forgotten, its tombstone (under the key without workspace)
    // keeps the transcript forgotten.
    if (!c.WorkspaceID.empty() && workspaceBoundProvider(c.Provider)) {
      const std::string legacyKey = ConversationKey(c.Provider, c.Collection, "", c.ID);
      if (tombstones.contains(legacyKey)) continue;
      if (auto it = positions.find(legacyKey); it != positions.end()) {
        const std::size_t pos = it->second;
        // The record changes its key but keeps its place. If the old entry stayed, a later
        // conversation without a workspace would overwrite the upgraded record.
        positions.erase(it);
        store.Conversations[pos] = std::move(c);
        positions[std::move(key)] = pos;
        ++counts.Updated;
        continue;
      }
    }

    store.Conversations.push_back(std::move(c));
    // Registers the new record, so a second conversation with the same key in this batch goes
    // through the update branch and is not added twice.
    positions[std::move(key)] = store.Conversations.size() - 1;
    ++counts.Added;
  }
  return counts;
}

SourceMatch FindSourceScoped(const Store* store, std::string_view conversationID,
                             std::string_view messageID, const SearchScope& scope) {
  SourceMatch result;
  if (store == nullptr) return result;
  const Conversation* match = nullptr;
  std::size_t windowStart = 0, windowEnd = 0;
  int matches = 0;
  for (const Conversation& c : store->Conversations) {
    if (c.ID != conversationID || !matchesScope(c, scope)) continue;
    if (messageID.empty()) {
      // Only the first match is kept, but the loop goes on counting, since a second one makes the
      // ID ambiguous.
      if (++matches == 1) {
        match = &c;
        windowStart = 0;
        windowEnd = c.Messages.size();
      }
      continue;
    }
    for (std::size_t i = 0; i < c.Messages.size(); ++i) {
      if (c.Messages[i].ID != messageID) continue;
      if (++matches == 1) {
        match = &c;
        // The window is half-open and cut at both ends. With four messages, index 0 gives [0, 2),
        // index 2 gives [1, 4) and index 3 gives [2, 4).
        windowStart = i == 0 ? 0 : i - 1;
        windowEnd = std::min(i + 2, c.Messages.size());
      }
      // A conversation counts once, even if the message ID occurs in it again.
      break;
    }
  }
  if (matches == 1) {
    result.Conv = *match;
    result.Messages.assign(match->Messages.begin() + static_cast<std::ptrdiff_t>(windowStart),
                           match->Messages.begin() + static_cast<std::ptrdiff_t>(windowEnd));
    result.Found = true;
  } else if (matches > 1) {
    // Conv and Messages stay empty, so a caller cannot mistake the first match for the answer.
    result.Ambiguous = true;
  }
  return result;
}

SourceMatch FindSource(const Store* store, std::string_view conversationID,
                       std::string_view messageID) {
  SourceMatch result = FindSourceScoped(store, conversationID, messageID, SearchScope{});
  result.Ambiguous = false;
  return result;
}

Summary Summarize(const Store* store) {
  Summary s;
  if (store == nullptr) return s;
  s.Conversations = static_cast<int>(store->Conversations.size());
  for (const Conversation& c : store->Conversations) {
    s.Messages += static_cast<long long>(c.Messages.size());
    ++s.Providers[c.Provider];
  }
  return s;
}

}  // namespace kest::archive
