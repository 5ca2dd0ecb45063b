// Listing what the archive holds in a scope, replacing the text of an explicit
// memory, and forgetting a conversation for good.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "archive/store.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace kest::archive {

// The result of an update or forget. JSON keys: conversation_id, updated (left out
// when false), forgotten (left out when false), archive_conversations.
struct ManageResult {
  std::string ConversationID;
  bool Updated = false;
  bool Forgotten = false;
  int ArchiveConversations = 0;  // in the archive after the change

  bool operator==(const ManageResult&) const = default;
};

// One row of a listing. JSON keys: conversation_id, provider, project, workspace_id
// (left out when empty), title, preview, messages, updated_at (also when zero).
struct MemoryItem {
  std::string ConversationID;
  std::string Provider;
  std::string Project;  // the conversation's Collection
  std::string WorkspaceID;
  std::string Title;
  std::string Preview;  // the last message, white space collapsed, at most 240 characters
  int Messages = 0;
  Time UpdatedAt;
};

// An explicit memory: provider "kest" and exactly one message, of role "memory".
bool isExplicitMemory(const Conversation& c);

// Every conversation in scope, newest first (equal times by ID), cut to limit.
// Reads only the store given; nothing for a null store or a limit of zero or less.
std::vector<MemoryItem> ListMemories(const Store* store, const SearchScope& scope, int limit);

// Replaces an explicit memory's text and, when the title is not blank, its title.
Result<ManageResult> UpdateMemory(const std::string& archivePath, std::string_view conversationID,
                                  std::string_view text, std::string_view title,
                                  const SearchScope& scope);

// Removes one conversation and records its tombstone, so that merges never bring
// it back.
Result<ManageResult> Forget(const std::string& archivePath, std::string_view conversationID,
                            const SearchScope& scope);

// The conversations whose ID equals id exactly and that are in scope: the position
// of the last one (-1 for none) and how many there are.
struct ManagedMatch {
  int Index = -1;
  int Count = 0;
};
ManagedMatch findManaged(const Store& store, std::string_view conversationID,
                         const SearchScope& scope);

JsonValue ToJson(const ManageResult& r);
JsonValue ToJson(const MemoryItem& item);

}  // namespace kest::archive
