// What the three transcript readers share: reading the file line by line with its
// digest, decoding lines into records, collecting messages with their duplicate and
// size rules, and finishing the conversation.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "archive/store.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace kest::autosync {

// Decoding one member of a record the way a typed record decodes: a missing or
// null member is empty, a member of another kind makes the record not decode.
bool decodeString(const JsonValue& object, std::string_view name, std::string* out);

// A text longer than kMaxMessageBytes cut at a character boundary and marked.
std::string cutMessageText(std::string_view text);

// The conversation being read from one file.
class transcriptState {
 public:
  transcriptState(std::string provider, std::string path);
  // The duplicate set refers to the message list: the state stays where it is.
  transcriptState(const transcriptState&) = delete;
  transcriptState& operator=(const transcriptState&) = delete;

  const std::string& path() const { return path_; }

  // What the records said about the session.
  std::string sessionID;
  std::string project;
  std::string workspaceID;
  Time createdAt;

  // Appends a message unless the same role, ID and text was seen in this file. The
  // text is already trimmed, non-blank and cut. Fails past kMaxMessages.
  Status addMessage(std::string_view role, std::string id, std::string text, Time at);

  // Completes the conversation after the last line (see finishConversation).
  archive::Conversation finish(const std::string& hexDigest);

 private:
  struct keyView {
    std::string_view role, id, text;
  };
  struct keyHash {
    using is_transparent = void;
    const std::vector<archive::Message>* messages;
    std::size_t operator()(std::size_t i) const;
    std::size_t operator()(const keyView& k) const;
  };
  struct keyEqual {
    using is_transparent = void;
    const std::vector<archive::Message>* messages;
    keyView view(std::size_t i) const;
    bool operator()(std::size_t a, std::size_t b) const;
    bool operator()(const keyView& a, std::size_t b) const;
    bool operator()(std::size_t a, const keyView& b) const;
  };

  std::string provider_;
  std::string path_;
  std::vector<archive::Message> messages_;
  // Positions in messages_, hashed by role, ID and text.
  std::unordered_set<std::size_t, keyHash, keyEqual> seen_;
};

// Handles one decoded line (a JSON object). Returns whether it decoded as a record
// of the format, or an error that fails the whole file.
using recordHandler = std::function<Result<bool>(const JsonValue& record, transcriptState& state)>;

// The common read: open, split into lines, parse each line as a JSON object and hand
// it to the handler, then finish. A file with lines but no valid record fails with
// "transcript contains no valid JSON records".
Result<archive::Conversation> readTranscript(const std::string& path, std::string_view provider,
                                             const recordHandler& handle);

}  // namespace kest::autosync
