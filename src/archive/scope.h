// Operations on a loaded store that several components share: the workspace
// identity of a folder, the scope test, merging incoming conversations, look-up of
// one source conversation and the archive's totals. None of them touches the file.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "archive/store.h"

namespace kest::archive {

// 24 lower-case hex digits identifying a folder: the path trimmed, cleaned by the
// Windows lexical rules on every platform, lower-cased and hashed. Empty for a
// blank path. Callers that mean the current directory pass getcwd().
std::string WorkspaceID(std::string_view path);

// The workspace rule: an empty filter admits all; otherwise an equal workspace ID,
// or none at all unless the provider is codex or claude-code.
bool matchesWorkspace(const Conversation& c, std::string_view workspaceID);
// Collection, workspace and provider tests together; Limit plays no part.
bool matchesScope(const Conversation& c, const SearchScope& scope);

// True for the providers whose transcripts without a workspace are not shared.
bool workspaceBoundProvider(std::string_view provider);

struct MergeCounts {
  int Added = 0;
  int Updated = 0;
};

// Merges incoming conversations into the store by conversation key. Tombstoned keys
// are skipped; a stored conversation is replaced unless the incoming one has an
// update time strictly earlier than it; a codex or claude-code record stored without
// a workspace is upgraded in place by the same conversation with one. Nothing is
// removed and the order of existing conversations is kept.
MergeCounts Merge(Store& store, std::vector<Conversation> incoming);

struct SourceMatch {
  Conversation Conv;              // empty unless found
  std::vector<Message> Messages;  // all messages, or the window around the message
  bool Found = false;
  bool Ambiguous = false;
};

// Finds the one conversation with this ID in scope. With a message ID, only
// conversations holding that message match and the result is the window of the
// message before, the message and the one after.
SourceMatch FindSourceScoped(const Store* store, std::string_view conversationID,
                             std::string_view messageID, const SearchScope& scope);
// FindSourceScoped with an empty scope; an ambiguous ID is simply not found.
SourceMatch FindSource(const Store* store, std::string_view conversationID,
                       std::string_view messageID);

struct Summary {
  int Conversations = 0;
  long long Messages = 0;
  std::map<std::string, int> Providers;  // provider -> conversations
};
Summary Summarize(const Store* store);

}  // namespace kest::archive
