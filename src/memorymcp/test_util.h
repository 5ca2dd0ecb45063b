// Helpers shared by the memory server's tests: a temporary directory and small
// archives written with the archive's own Save.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "archive/store.h"
#include "base/test_util.h"
#include "base/time.h"

namespace kest::memorymcp::testing {

using kest::testing::TempDir;
using kest::testing::readFile;
using kest::testing::writeFile;

// A conversation of alternating user and assistant turns, updated at minute
// `minute` of 2024-05-01 10:00 UTC.
inline archive::Conversation conversation(std::string id, std::string provider, std::string collection,
                                          std::string workspaceID, std::vector<std::string> texts,
                                          int minute = 0) {
  archive::Conversation c;
  c.ID = std::move(id);
  c.Provider = std::move(provider);
  c.Collection = std::move(collection);
  c.WorkspaceID = std::move(workspaceID);
  c.Title = "Conversation " + c.ID;
  c.CreatedAt = Time::FromCivil(2024, 5, 1, 10, minute, 0);
  c.UpdatedAt = c.CreatedAt;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    archive::Message m;
    m.ID = c.ID + "-m" + std::to_string(i);
    m.Role = i % 2 == 0 ? "user" : "assistant";
    m.Text = std::move(texts[i]);
    m.CreatedAt = Time::FromCivil(2024, 5, 1, 10, minute, static_cast<int>(i));
    c.Messages.push_back(std::move(m));
  }
  return c;
}

inline void saveArchive(const std::string& path, std::vector<archive::Conversation> conversations) {
  archive::Store s;
  s.Conversations = std::move(conversations);
  auto ok = archive::Save(path, &s);
  if (!ok) std::abort();
}

}  // namespace kest::memorymcp::testing
