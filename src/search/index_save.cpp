// Saving the index cache: the active documents and their postings, renumbered,
// written through a private temporary file under the cache's lock, with the
// checksum over their logical values computed on a thread of its own while the
// body is encoded and written.
#include "search/index_disk.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "archive/lock.h"
#include "base/hash.h"
#include "base/paths.h"
#include "kestfs/kestfs.h"
#include "kestfs/replace.h"
#include "search/index_data.h"
#include "search/index_format.h"
#include "search/parallel.h"

namespace kest::search {

using archive::Conversation;
using archive::ConversationKey;
using archive::HeldLock;
using archive::acquireLock;

namespace {

// What Save writes: active documents renumbered in order, and the terms that keep
// at least one active posting, in ascending byte order.
struct SavePlan {
  std::vector<std::uint32_t> newNumber;  // empty when every document is active
  std::vector<std::uint32_t> terms;      // term numbers in ascending byte order
  std::vector<std::uint64_t> counts;     // active postings of each of them
};

template <typename Fn>
void forEachPosting(const IndexData& d, std::uint32_t term, Fn&& fn) {
  for (const Posting& p : d.basePostingsOf(term)) fn(p);
  for (const Posting& p : d.extraPostingsOf(term)) fn(p);
}

SavePlan planSave(const IndexData& d) {
  SavePlan plan;
  if (d.inactive > 0) {
    plan.newNumber.resize(d.documents.size(), TermDictionary::kNone);
    std::uint32_t next = 0;
    for (std::size_t doc = 0; doc < d.documents.size(); ++doc) {
      if (d.active[doc] != 0) plan.newNumber[doc] = next++;
    }
  }
  // Terms added by Refresh come after the sorted base ones; sort those and merge.
  std::vector<std::uint32_t> added(d.terms.size() - d.baseTerms);
  for (std::size_t i = 0; i < added.size(); ++i)
    added[i] = d.baseTerms + static_cast<std::uint32_t>(i);
  std::sort(added.begin(), added.end(),
            [&](std::uint32_t a, std::uint32_t b) { return d.terms.term(a) < d.terms.term(b); });
  std::vector<std::uint32_t> all(d.terms.size());
  {
    std::uint32_t i = 0;
    std::size_t j = 0, k = 0;
    while (i < d.baseTerms || j < added.size()) {
      if (j == added.size() || (i < d.baseTerms && d.terms.term(i) < d.terms.term(added[j]))) {
        all[k++] = i++;
      } else {
        all[k++] = added[j++];
      }
    }
  }
  plan.terms.reserve(all.size());
  plan.counts.reserve(all.size());
  for (std::uint32_t t : all) {
    std::uint64_t count = 0;
    if (d.inactive == 0) {
      count = d.basePostingsOf(t).size() + d.extraPostingsOf(t).size();
    } else {
      forEachPosting(d, t, [&](const Posting& p) { count += d.active[p.document]; });
    }
    if (count == 0) continue;
    plan.terms.push_back(t);
    plan.counts.push_back(count);
  }
  return plan;
}

std::string checksumOf(const IndexData& d, const SavePlan& plan) {
  ChecksumFeed feed;
  for (std::size_t doc = 0; doc < d.documents.size(); ++doc) {
    if (d.active[doc] == 0) continue;
    const IndexedMessage& m = d.documents[doc];
    feed.u64(m.conversation);
    feed.u64(m.message);
    feed.u64(m.length);
  }
  const bool renumber = !plan.newNumber.empty();
  for (std::uint32_t t : plan.terms) {
    feed.term(d.terms.term(t));
    forEachPosting(d, t, [&](const Posting& p) {
      if (renumber) {
        if (plan.newNumber[p.document] == TermDictionary::kNone) return;
        feed.posting(plan.newNumber[p.document], p.count(), p.inMessage());
      } else {
        feed.posting(p.document, p.count(), p.inMessage());
      }
    });
  }
  return feed.hex();
}

Status encodeInto(IndexFileWriter& w, const IndexData& d, const SavePlan& plan) {
  for (std::size_t doc = 0; doc < d.documents.size(); ++doc) {
    if (d.active[doc] == 0) continue;
    const IndexedMessage& m = d.documents[doc];
    w.document(m.conversation, m.message, m.length);
  }
  for (std::size_t i = 0; i < plan.terms.size(); ++i)
    w.term(d.terms.term(plan.terms[i]), plan.counts[i]);
  const bool renumber = !plan.newNumber.empty();
  for (std::uint32_t t : plan.terms) {
    w.beginTermPostings();
    forEachPosting(d, t, [&](const Posting& p) {
      if (renumber) {
        if (plan.newNumber[p.document] == TermDictionary::kNone) return;
        w.posting(plan.newNumber[p.document], p.count(), p.inMessage());
      } else {
        w.posting(p.document, p.count(), p.inMessage());
      }
    });
  }
  return w.finish();
}

// The store signature of the index's store. The index holds every conversation's
// signature under its key, so only a store that repeats a key with different
// contents needs its conversations hashed again.
std::string indexStoreSignature(const IndexData& d) {
  if (!d.store) return storeSignature(nullptr);
  Sha256 h;
  std::string buf;
  for (const Conversation& c : d.store->Conversations) {
    const std::string key = ConversationKey(c);
    auto it = d.conversations.find(key);
    if (it == d.conversations.end() || it->second.mixed) return storeSignature(d.store.get());
    buf.append(key);
    buf.push_back('\0');
    buf.append(HexEncode(it->second.signature));
    buf.push_back('\0');
    if (buf.size() >= 64 * 1024) {
      h.Update(buf);
      buf.clear();
    }
  }
  h.Update(buf);
  return h.HexFinal();
}

}  // namespace

std::string SearchIndexPath(std::string_view archivePath) {
  std::string p(archivePath);
  p.append(".search-index");
  return p;
}

Status SaveSearchIndex(const SearchIndex* index, const std::string& archivePath) {
  if (index == nullptr) return Fail("search index is nil");
  return index->Save(archivePath);
}

Status SearchIndex::Save(const std::string& archivePath) const {
  std::shared_lock lock(mu_);
  const IndexData& d = *data_;
  const SavePlan plan = planSave(d);
  const std::string cachePath = SearchIndexPath(archivePath);

  Result<HeldLock> held = acquireLock(cachePath + ".lock");
  if (!held) return Fail(held.error().Wrap("locking search index"));
  if (auto s = kestfs::MkdirPrivate(DirName(archivePath)); !s) return s;
  // A private temporary beside the cache, "<cache>.tmp-<n>", synced before the
  // rename; errors name it.
  kestfs::ReplaceOptions options;
  const std::string tmpPrefix = BaseName(cachePath) + ".tmp-";
  options.tmpPrefix = tmpPrefix;
  options.asideSuffix = ".bak";
  options.errorsNameTemp = true;
  auto file = kestfs::PendingFile::Create(cachePath, options);
  if (!file) return Fail(file.error());

  // The checksum goes into the header, which is written last; it is computed on
  // its own thread while the body is encoded and written.
  std::string checksum;
  SideTask hasher([&] { checksum = checksumOf(d, plan); });
  IndexFileWriter writer([&](std::string_view piece) { return file->Write(piece); });
  Status status = encodeInto(writer, d, plan);
  hasher.wait();
  if (!status) return status;
  const std::string header = writer.header(kSearchIndexVersion, indexStoreSignature(d), checksum);
  const ssize_t n = ::pwrite(file->fd(), header.data(), header.size(), 0);
  if (n != static_cast<ssize_t>(header.size())) return Fail(file->WriteError(n < 0 ? errno : EIO));
  return file->Commit();
}

}  // namespace kest::search
