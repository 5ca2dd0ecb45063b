// The archive: one JSON file holding every conversation and memory kest keeps.
// This header has its records, the conversation key, the file operations (Load,
// Save, Update) and the scope record shared by searches, listings and look-ups.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace kest::archive {

// One message of a conversation. JSON keys: id, role, text, created_at.
struct Message {
  std::string ID;         // identity within the conversation
  std::string Role;       // user, assistant, tool, system, unknown or memory
  std::string Text;       // the text as received
  kest::Time CreatedAt;   // zero time = undated

  bool operator==(const Message&) const = default;
};

// One archived conversation. JSON keys: id, provider, collection, workspace_id
// (left out when empty), title, created_at, updated_at, source_file, source_id,
// messages.
struct Conversation {
  std::string ID;           // identity within provider, collection and workspace
  std::string Provider;     // chatgpt, claude, text, codex, claude-code, qwen-code, kest
  std::string Collection;   // the project name
  std::string WorkspaceID;  // hashed workspace folder, empty when unknown
  std::string Title;
  kest::Time CreatedAt;
  kest::Time UpdatedAt;     // drives ordering, merging and recency
  std::string SourceFile;   // file, archive entry or page the conversation came from
  std::string SourceID;     // digest of the source (the import digest)
  std::vector<Message> Messages;

  bool operator==(const Conversation&) const = default;
};

// The root record. JSON keys: version, conversations, tombstones (left out when
// empty).
struct Store {
  std::int64_t Version = 1;                 // always 1 in a saved file
  std::vector<Conversation> Conversations;
  std::vector<std::string> Tombstones;      // conversation keys of forgotten conversations

  bool operator==(const Store&) const = default;
};

// The identity of a conversation throughout the memory: provider, collection,
// workspace ID and ID joined by NUL bytes, compared exactly.
std::string ConversationKey(std::string_view provider, std::string_view collection,
                            std::string_view workspaceID, std::string_view id);
std::string ConversationKey(const Conversation& c);

// The scope every search, listing and look-up applies. An empty field does not
// filter; Limit is used by the searches only.
struct SearchScope {
  int Limit = 0;
  std::string Collection;
  std::string WorkspaceID;
  std::string Provider;

  bool operator==(const SearchScope&) const = default;
};

// Reads the archive. A missing file (or folder on its path) is an empty store of
// version 1. Errors: "reading memory store: ...", "decoding memory store: ...",
// "memory store version N is not supported". maxThreads, unless 0, caps the
// threads that parse a big file, for callers that keep cores busy meanwhile.
Result<Store> Load(const std::string& path, int maxThreads = 0);

// Writes the store whole: sets Version to 1, sorts the conversations in place
// (earlier UpdatedAt first, then ID by bytes, stable), writes path + ".tmp", forces
// it to storage and renames it over the archive. A null store fails with
// "memory store is nil".
Status Save(const std::string& path, Store* store);

// The one way to change the archive: under its lock, load, call change, save. An
// error of change is returned unchanged and nothing is written.
using ChangeFunc = std::function<Status(Store&)>;
Status Update(const std::string& path, const ChangeFunc& change);

// Sorts conversations as Save does.
void SortConversations(std::vector<Conversation>& conversations);

}  // namespace kest::archive
