// What the browser extension sends: one request per frame, a JSON object.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kest::browserbridge {

// The project the extension has selected. JSON keys: name, workspace_id.
struct Project {
  std::string Name;
  std::string WorkspaceID;  // may be empty

  bool operator==(const Project&) const = default;
};

// One visible message of a web conversation. JSON keys: id, role, text.
struct Turn {
  std::string ID;  // the web app's own stable message identity
  std::string Role;
  std::string Text;
};

// JSON keys: id, protocol, action, project, url, title, messages, query.
struct Request {
  std::string ID;  // echoed in the reply
  std::int64_t Protocol = 0;
  std::string Action;  // recall, status or capture
  browserbridge::Project Project;
  std::string URL;    // capture
  std::string Title;  // capture
  std::vector<Turn> Messages;  // capture
  std::string Query;  // recall
};

// Decodes a request body. Unknown members are ignored, names match exactly first
// and then without regard to case, null counts as absent; a member of the wrong
// kind (a string protocol, a fractional one, messages that are not a list) fails.
Result<Request> decodeRequest(std::string_view body);

// The project check of recall and capture: a name that is blank or longer than 128
// characters, or a workspace ID longer than 128 bytes, is refused.
Status validateProject(std::string_view name, std::string_view workspaceID);

// {"name":…,"workspace_id":…}
JsonValue ToJson(const Project& p);

}  // namespace kest::browserbridge
