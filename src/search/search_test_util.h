// Small builders for the search tests' stores.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "archive/store.h"
#include "archive/test_util.h"
#include "base/time.h"
#include "search/search_result.h"

namespace kest::search::testing {

// The archive's test helpers (TempDir, readFile, at, ...) under the same name.
using namespace archive::testing;
using archive::Conversation;
using archive::Message;
using archive::SearchScope;
using archive::Store;

inline Message msg(std::string id, std::string role, std::string text, Time created = {}) {
  return Message{std::move(id), std::move(role), std::move(text), created};
}

// A conversation with the given texts as alternating user and assistant turns,
// message IDs m0, m1, ...
inline Conversation conv(std::string id, std::vector<std::string> texts, Time updated = {},
                         std::string provider = "chatgpt", std::string collection = "proj",
                         std::string workspace = "") {
  Conversation c;
  c.ID = std::move(id);
  c.Provider = std::move(provider);
  c.Collection = std::move(collection);
  c.WorkspaceID = std::move(workspace);
  c.Title = "title " + c.ID;
  c.UpdatedAt = updated;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    c.Messages.push_back(
        msg("m" + std::to_string(i), i % 2 == 0 ? "user" : "assistant", std::move(texts[i])));
  }
  return c;
}

inline std::shared_ptr<const Store> storeOf(std::vector<Conversation> conversations) {
  auto s = std::make_shared<Store>();
  s->Conversations = std::move(conversations);
  return s;
}

inline SearchScope scopeOf(int limit, std::string collection = "", std::string workspace = "",
                           std::string provider = "") {
  SearchScope s;
  s.Limit = limit;
  s.Collection = std::move(collection);
  s.WorkspaceID = std::move(workspace);
  s.Provider = std::move(provider);
  return s;
}

// A result for message `message` of conversation `position` of the store.
inline SearchResult hit(const std::shared_ptr<const Store>& store, std::size_t position,
                        int message, double score = 0) {
  SearchResult r;
  r.Conversation = std::shared_ptr<const Conversation>(store, &store->Conversations[position]);
  r.MessageIndex = message;
  r.Score = score;
  return r;
}

inline Time day(int d) { return Time::FromCivil(2024, 5, d, 12); }

}  // namespace kest::search::testing
