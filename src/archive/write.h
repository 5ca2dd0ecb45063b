// The archive's write interface for AI clients: remember one explicit memory, or
// checkpoint the important turns of a session. Every write runs inside Update.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "archive/store.h"
#include "base/error.h"
#include "base/json.h"

namespace kest::archive {

// The result of a write. JSON keys: added, updated, conversations, messages, project.
struct WriteResult {
  int Added = 0;            // conversations appended
  int Updated = 0;          // conversations replaced
  int Conversations = 0;    // in the archive after the write
  long long Messages = 0;   // in the archive after the write
  std::string Collection;   // the project written to

  bool operator==(const WriteResult&) const = default;
};

// One checkpoint turn given by the caller. JSON keys: role, text.
struct SessionMessage {
  std::string Role;
  std::string Text;
};

// Limits of the writes; a value equal to its limit is accepted.
inline constexpr std::size_t kMaxMemoryTextBytes = 65536;
inline constexpr std::size_t kMaxTitleRunes = 256;
inline constexpr std::size_t kMaxProjectRunes = 128;
inline constexpr std::size_t kMaxWorkspaceIDBytes = 128;
inline constexpr std::size_t kMaxSourceRunes = 128;
inline constexpr std::size_t kMaxConversationIDRunes = 256;
inline constexpr std::size_t kMaxSessionIDRunes = 256;
inline constexpr std::size_t kMaxSessionMessages = 200;
inline constexpr std::size_t kMaxCheckpointMessageBytes = 131072;
inline constexpr std::size_t kMaxCheckpointTotalBytes = 1048576;

// The project a write goes to: trimmed, "default" when blank.
std::string normalizeCollection(std::string_view project);

// Stores one explicit memory (provider "kest", one message of role "memory"). The
// same title (in any letter case) from the same source in the same project and
// workspace replaces the earlier memory; without a title the text identifies it.
Result<WriteResult> RememberInWorkspace(const std::string& archivePath, std::string_view text,
                                        std::string_view title, std::string_view project,
                                        std::string_view workspaceID, std::string_view source);

// Stores one conversation checkpoint of the non-blank turns. The same session ID (or,
// without one, the same turns) in the same project, source and workspace replaces
// the earlier checkpoint whole.
Result<WriteResult> SaveSessionInWorkspace(const std::string& archivePath,
                                           std::string_view sessionID, std::string_view title,
                                           std::string_view project, std::string_view workspaceID,
                                           std::string_view source,
                                           const std::vector<SessionMessage>& messages);

// The common write step: under the archive lock, clear the tombstones of the keys
// being written and merge the conversations; then reload for the totals (which
// include writes other processes made in between).
Result<WriteResult> mergeInto(const std::string& archivePath, const std::string& project,
                              std::vector<Conversation> conversations);

JsonValue ToJson(const WriteResult& r);

}  // namespace kest::archive
