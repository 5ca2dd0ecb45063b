/*
 * Keeps a searchable index in step with successive loads of an archive and serves size and
 * membership figures for search scopes. Refresh takes the data lock exclusively, sorts
 * conversations into kept, dropped and newly indexed ones by key and signature, and may swap in a
 * rebuilt index. Readers hold the same lock shared, so document numbers and store positions stay
 * consistent during a call. Scope figures and scratch buffers have locks of their own, taken after
 * the data lock where both are held.
 */
#include "search/search_index.h"

#include <string_view>
#include <unordered_set>

#include "archive/scope.h"
#include "search/index_data.h"

namespace kest::search {

using archive::Store;
using archive::SearchScope;
using archive::matchesScope;

namespace {

constexpr std::size_t kScopeCacheEntries = 128;
// A rebuild pays once more than this many documents are stale and they are more
// than half of all.
constexpr std::size_t kRebuildInactive = 1000;

// The NUL separators keep neighbouring fields apart: Collection "ab" with no WorkspaceID gives
// "ab\0\0", while "a" with "b" gives "a\0b\0". Limit is left out, so searches that differ only in
// it share one entry.
std::string scopeKey(const SearchScope& scope) {
  std::string key;
  key.reserve(scope.Collection.size() + scope.WorkspaceID.size() + scope.Provider.size() + 2);
  key.append(scope.Collection);
  key.push_back('\0');
  key.append(scope.WorkspaceID);
  key.push_back('\0');
  key.append(scope.Provider);
  return key;
}

}  // namespace

SearchIndex::SearchIndex(std::unique_ptr<IndexData> data) : data_(std::move(data)) {
  if (data_->preparedScratch) scratch_.push_back(std::move(data_->preparedScratch));
}

// Defined here because the header only forward-declares IndexData and SearchScratch, and
// unique_ptr needs complete types to delete them.
SearchIndex::~SearchIndex() = default;

std::unique_ptr<SearchIndex> makeSearchIndex(std::unique_ptr<IndexData> data) {
  // std::make_unique could not reach the private constructor; this function is a friend.
  return std::unique_ptr<SearchIndex>(new SearchIndex(std::move(data)));
}

std::unique_ptr<SearchIndex> NewSearchIndex(std::shared_ptr<const Store> store) {
  return makeSearchIndex(buildIndexData(std::move(store)));
}

void SearchIndex::Refresh(std::shared_ptr<const Store> store) {
  if (!store) return;
  std::unique_lock lock(mu_);
  IndexData& d = *data_;

  StoreDigests digests = digestStore(*store);
  const std::size_t n = store->Conversations.size();
  // Each key's last position; keys that the store repeats are never reused, since
  // their documents may belong to either conversation.
  std::unordered_map<std::string_view, std::uint32_t> position;
  std::unordered_set<std::string_view> repeated;
  position.reserve(n);
  for (std::size_t p = 0; p < n; ++p) {
    auto [it, added] = position.try_emplace(digests.keys[p], static_cast<std::uint32_t>(p));
    if (!added) {
      it->second = static_cast<std::uint32_t>(p);
      repeated.insert(it->first);
    }
  }

  for (auto it = d.conversations.begin(); it != d.conversations.end();) {
    const ConversationEntry& e = it->second;
    auto pos = position.find(it->first);
    const bool unchanged = pos != position.end() && !e.mixed && !repeated.contains(it->first) &&
                           digests.signatures[pos->second] == e.signature;
    if (unchanged) {
      for (std::uint32_t doc : d.docsOf(e)) {
        // The signature covers the messages, so only the conversation's position can have changed,
        // say from 5 to 3. Deactivated documents keep their old position, which may lie beyond the
        // end of the new store.
        if (d.active[doc] != 0) d.documents[doc].conversation = pos->second;
      }
      ++it;
    } else {
      // Must come before the erase, since e refers into the entry being removed.
      d.deactivate(e);
      it = d.conversations.erase(it);
    }
  }

  d.store = store;

  TermScanner scanner;
  for (std::size_t p = 0; p < n; ++p) {
    auto it = d.conversations.find(digests.keys[p]);
    if (it != d.conversations.end() && it->second.signature == digests.signatures[p]) continue;
    d.addConversation(static_cast<std::uint32_t>(p), store->Conversations[p], digests.keys[p],
                      digests.signatures[p], scanner);
  }

  // Both tests are strict: 1001 inactive documents out of 2001 trigger a rebuild (2002 > 2001),
  // but out of 2002 they do not.
  if (d.inactive > kRebuildInactive && d.inactive * 2 > d.documents.size()) {
    digests = digestStore(*store);  // the keys were consumed above
    // This destroys the object d refers to, so d must not be used from here on.
    data_ = buildIndexData(store, &digests);
  }

  // Cached counts and membership tables follow the old store's positions. No reader can put a
  // stale entry back, because scopeEntry runs under mu_, still held exclusively here.
  std::unique_lock scopeLock(scopeMu_);
  scopeCounts_.clear();
}

SearchIndex::ScopeEntry SearchIndex::scopeEntry(const SearchScope& scope) const {
  const std::string key = scopeKey(scope);
  {
    std::shared_lock lock(scopeMu_);
    if (auto it = scopeCounts_.find(key); it != scopeCounts_.end()) return it->second;
  }
  const IndexData& d = *data_;
  ScopeEntry entry;
  const bool everything =
      scope.Collection.empty() && scope.WorkspaceID.empty() && scope.Provider.empty();
  if (!everything && d.store) {
    // One byte per conversation, so the scope is matched once per conversation and not once per
    // document.
    auto members = std::make_shared<std::vector<std::uint8_t>>(d.store->Conversations.size());
    for (std::size_t p = 0; p < members->size(); ++p) {
      (*members)[p] = matchesScope(d.store->Conversations[p], scope) ? 1 : 0;
    }
    entry.members = std::move(members);
  }
  const std::vector<std::uint8_t>* members = entry.members.get();
  for (std::size_t doc = 0; doc < d.documents.size(); ++doc) {
    // This test must precede the membership lookup: an inactive document's stale position could
    // index past the table.
    if (d.active[doc] == 0) continue;
    const IndexedMessage& m = d.documents[doc];
    if (members != nullptr && (*members)[m.conversation] == 0) continue;
    ++entry.count.documents;
    entry.count.totalLength += m.length;
  }
  std::unique_lock lock(scopeMu_);
  // Two threads may both miss and compute the same scope; the first insert stays, and the results
  // are equal. Once the cache is full, new scopes are computed on each call, with no eviction.
  if (scopeCounts_.size() < kScopeCacheEntries) scopeCounts_.try_emplace(key, entry);
  return entry;
}

ScopeCount SearchIndex::countScope(const SearchScope& scope) const {
  std::shared_lock lock(mu_);
  return scopeEntry(scope).count;
}

std::unique_ptr<SearchScratch> SearchIndex::takeScratch() const {
  std::lock_guard lock(scratchMu_);
  if (scratch_.empty()) return std::make_unique<SearchScratch>();
  auto s = std::move(scratch_.back());
  scratch_.pop_back();
  return s;
}

// The pointer must not be null, as memoryBytes dereferences every pooled entry.
void SearchIndex::returnScratch(std::unique_ptr<SearchScratch> scratch) const {
  std::lock_guard lock(scratchMu_);
  scratch_.push_back(std::move(scratch));
}

std::shared_ptr<const Store> SearchIndex::store() const {
  std::shared_lock lock(mu_);
  return data_->store;
}

std::size_t SearchIndex::documentCount() const {
  std::shared_lock lock(mu_);
  // Includes inactive documents, so it is the upper bound for document numbers, not the number of
  // searchable messages.
  return data_->documents.size();
}

std::size_t SearchIndex::inactiveCount() const {
  std::shared_lock lock(mu_);
  return data_->inactive;
}

std::size_t SearchIndex::termCount() const {
  std::shared_lock lock(mu_);
  return data_->terms.size();
}

IndexedMessage SearchIndex::document(std::size_t number) const {
  std::shared_lock lock(mu_);
  return number < data_->documents.size() ? data_->documents[number] : IndexedMessage{};
}

bool SearchIndex::active(std::size_t number) const {
  std::shared_lock lock(mu_);
  return number < data_->active.size() && data_->active[number] != 0;
}

std::vector<std::uint32_t> SearchIndex::documentsOf(std::string_view conversationKey) const {
  std::shared_lock lock(mu_);
  auto it = data_->conversations.find(std::string(conversationKey));
  if (it == data_->conversations.end()) return {};
  auto docs = data_->docsOf(it->second);
  // Copied out under the lock, since a later Refresh may change the underlying table.
  return {docs.begin(), docs.end()};
}

std::size_t SearchIndex::scopeCacheSize() const {
  std::shared_lock lock(scopeMu_);
  return scopeCounts_.size();
}

std::size_t SearchIndex::memoryBytes() const {
  std::shared_lock lock(mu_);
  std::size_t b = data_->memoryBytes();
  std::lock_guard scratchLock(scratchMu_);
  // Buffers lent out to running searches are not in the pool and so are not counted.
  for (const auto& s : scratch_) {
    b += s->acc.capacity() * sizeof(SearchScratch::Accumulator) +
         s->touched.capacity() * sizeof(std::uint32_t);
  }
  return b;
}

}  // namespace kest::search
