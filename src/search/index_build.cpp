// Building an index from a whole store. The store is cut into chunks of similar
// text size that are tokenized on all cores, each with its own small vocabulary;
// the vocabularies are then merged into one sorted dictionary and every chunk
// writes its postings straight into their final places in the flat posting array.
#include <algorithm>
#include <cstdint>
#include <numeric>
#include <thread>

#include "search/evidence_text.h"
#include "base/huge_pages.h"
#include "search/index_data.h"
#include "search/parallel.h"

namespace kest::search {

using archive::Store;
using archive::Conversation;
using archive::Message;

namespace {

struct TermCount {
  std::uint32_t term;
  std::uint32_t count;
};

struct Chunk {
  std::size_t convBegin = 0;
  std::size_t convEnd = 0;
  std::vector<IndexedMessage> docs;
  std::vector<std::uint32_t> docsAfterConv;  // per conversation: docs of the chunk so far
  std::vector<std::uint64_t> pairEnd;        // per document: end of its pairs
  std::vector<TermCount> pairs;              // distinct terms of each document with counts
  TermDictionary dict;                       // the chunk's own vocabulary
  std::vector<std::uint32_t> df;             // per local term: documents holding it
  std::vector<std::uint32_t> toGlobal;       // per local term: global term number
  std::vector<std::uint64_t> cursor;         // per local term: next posting slot
  std::size_t docBase = 0;                   // number of the chunk's first document
};

void tokenizeChunk(const Store& store, Chunk& ch) {
  TermScanner scanner;
  std::vector<std::uint32_t> lastDoc;  // per local term: local document + 1 of its last pair
  std::vector<std::uint64_t> slot;     // per local term: its pair in that document
  // Room for the pairs up front, on huge pages: growing the array by doubling
  // would copy it and fault in every page twice. A term takes more than six bytes
  // of text with its separator, so this is rarely outgrown.
  std::size_t bytes = 0, messages = 0;
  for (std::size_t p = ch.convBegin; p < ch.convEnd; ++p) {
    for (const auto& m : store.Conversations[p].Messages) bytes += m.Text.size();
    messages += store.Conversations[p].Messages.size();
  }
  ch.pairs.reserve(bytes / 6 + 16);
  AdviseHugePages(ch.pairs.data(), ch.pairs.capacity() * sizeof(TermCount));
  ch.docs.reserve(messages);
  ch.pairEnd.reserve(messages);
  for (std::size_t p = ch.convBegin; p < ch.convEnd; ++p) {
    const Conversation& c = store.Conversations[p];
    for (std::size_t i = 0; i < c.Messages.size(); ++i) {
      std::string_view ev = EvidenceText(c.Messages[i].Text);
      if (ev.empty()) continue;
      const auto mark = static_cast<std::uint32_t>(ch.docs.size() + 1);
      std::uint32_t length = 0;
      scanner.Scan(ev, [&](std::string_view t) {
        ++length;
        const std::uint32_t id = ch.dict.findOrAdd(t);
        if (id == lastDoc.size()) {
          lastDoc.push_back(0);
          slot.push_back(0);
          ch.df.push_back(0);
        }
        if (lastDoc[id] == mark) {
          ++ch.pairs[slot[id]].count;
        } else {
          lastDoc[id] = mark;
          slot[id] = ch.pairs.size();
          ch.pairs.push_back({id, 1});
          ++ch.df[id];
        }
      });
      if (length == 0) continue;
      ch.docs.push_back({static_cast<std::uint32_t>(p), static_cast<std::uint32_t>(i), length});
      ch.pairEnd.push_back(ch.pairs.size());
    }
    ch.docsAfterConv.push_back(static_cast<std::uint32_t>(ch.docs.size()));
  }
}

// Sorts ids by their terms' bytes, in parallel parts merged pairwise.
void sortByTerm(std::vector<std::uint32_t>& ids, const TermDictionary& dict, unsigned threads) {
  auto less = [&](std::uint32_t a, std::uint32_t b) { return dict.term(a) < dict.term(b); };
  std::size_t parts = 1;
  while (parts * 2 <= threads && ids.size() / (parts * 2) >= 65536) parts *= 2;
  std::vector<std::size_t> bounds(parts + 1);
  for (std::size_t k = 0; k <= parts; ++k) bounds[k] = ids.size() * k / parts;
  parallelFor(parts, threads, [&](std::size_t k) {
    std::sort(ids.begin() + static_cast<std::ptrdiff_t>(bounds[k]),
              ids.begin() + static_cast<std::ptrdiff_t>(bounds[k + 1]), less);
  });
  for (std::size_t width = 1; width < parts; width *= 2) {
    parallelFor(parts / (width * 2), threads, [&](std::size_t k) {
      const std::size_t lo = bounds[k * width * 2];
      const std::size_t mid = bounds[k * width * 2 + width];
      const std::size_t hi = bounds[k * width * 2 + width * 2];
      std::inplace_merge(ids.begin() + static_cast<std::ptrdiff_t>(lo),
                         ids.begin() + static_cast<std::ptrdiff_t>(mid),
                         ids.begin() + static_cast<std::ptrdiff_t>(hi), less);
    });
  }
}

}  // namespace

std::unique_ptr<IndexData> buildIndexData(std::shared_ptr<const Store> store,
                                          StoreDigests* digests) {
  auto data = std::make_unique<IndexData>();
  data->store = store;
  data->baseOffsets.assign(1, 0);
  if (!store) return data;

  const std::size_t n = store->Conversations.size();
  std::size_t bytes = 0;
  for (const Conversation& c : store->Conversations) {
    for (const Message& m : c.Messages) bytes += m.Text.size() + 16;
  }
  const unsigned threads = bytes > (1u << 20) ? workerCount() : 1;

  StoreDigests own;
  if (digests == nullptr) {
    own = digestStore(*store);
    digests = &own;
  }

  // Chunks of similar text size, a few per core.
  const std::size_t target = std::max<std::size_t>(1, bytes / (std::size_t{threads} * 3));
  std::vector<Chunk> chunks(1);
  std::size_t acc = 0;
  for (std::size_t p = 0; p < n; ++p) {
    for (const Message& m : store->Conversations[p].Messages) acc += m.Text.size() + 16;
    if (acc >= target && p + 1 < n) {
      chunks.back().convEnd = p + 1;
      chunks.emplace_back().convBegin = p + 1;
      acc = 0;
    }
  }
  chunks.back().convEnd = n;

  parallelFor(chunks.size(), threads, [&](std::size_t k) { tokenizeChunk(*store, chunks[k]); });

  // One vocabulary for all chunks, then numbered in ascending byte order.
  TermDictionary merged;
  {
    std::size_t localTerms = 0;
    for (const Chunk& ch : chunks) localTerms += ch.dict.size();
    merged.reserve(localTerms / 2 + 16, localTerms * 4);
  }
  for (Chunk& ch : chunks) {
    ch.toGlobal.resize(ch.dict.size());
    for (std::uint32_t lt = 0; lt < ch.dict.size(); ++lt) {
      ch.toGlobal[lt] = merged.findOrAdd(ch.dict.term(lt));
    }
  }
  const std::uint32_t termCount = merged.size();
  std::vector<std::uint32_t> order(termCount);
  std::iota(order.begin(), order.end(), 0);
  sortByTerm(order, merged, threads);
  std::vector<std::uint32_t> rank(termCount);
  std::string sortedBytes;
  std::vector<std::uint64_t> starts;
  starts.reserve(std::size_t{termCount} + 1);
  starts.push_back(0);
  for (std::uint32_t i = 0; i < termCount; ++i) {
    rank[order[i]] = i;
    sortedBytes.append(merged.term(order[i]));
    starts.push_back(sortedBytes.size());
  }
  merged = TermDictionary();
  order = {};

  // Where each chunk's postings of each term go: chunks in order, so every list
  // comes out in ascending document order.
  std::vector<std::uint64_t> totals(termCount, 0);
  std::size_t docCount = 0;
  for (Chunk& ch : chunks) {
    ch.docBase = docCount;
    docCount += ch.docs.size();
    ch.cursor.resize(ch.dict.size());
    for (std::uint32_t lt = 0; lt < ch.dict.size(); ++lt) {
      const std::uint32_t g = rank[ch.toGlobal[lt]];
      ch.toGlobal[lt] = g;
      ch.cursor[lt] = totals[g];
      totals[g] += ch.df[lt];
    }
  }
  rank = {};
  data->baseOffsets.resize(std::size_t{termCount} + 1);
  data->baseOffsets[0] = 0;
  for (std::uint32_t g = 0; g < termCount; ++g) {
    data->baseOffsets[g + 1] = data->baseOffsets[g] + totals[g];
  }
  totals = {};
  data->basePostings.resize(data->baseOffsets[termCount]);
  AdviseHugePages(data->basePostings.data(), data->basePostings.size() * sizeof(Posting));
  data->documents.resize(docCount);
  data->active.assign(docCount, 1);
  data->baseTerms = termCount;

  // The dictionary's hash table is built while the chunks fill in their postings.
  SideTask dictionary([&] { data->terms = TermDictionary(std::move(sortedBytes), std::move(starts)); });
  parallelFor(chunks.size(), threads, [&](std::size_t k) {
    Chunk& ch = chunks[k];
    for (std::uint32_t lt = 0; lt < ch.dict.size(); ++lt) {
      ch.cursor[lt] += data->baseOffsets[ch.toGlobal[lt]];
    }
    std::uint64_t pair = 0;
    for (std::size_t j = 0; j < ch.docs.size(); ++j) {
      const auto d = static_cast<std::uint32_t>(ch.docBase + j);
      data->documents[d] = ch.docs[j];
      for (; pair < ch.pairEnd[j]; ++pair) {
        const TermCount tc = ch.pairs[pair];
        data->basePostings[ch.cursor[tc.term]++] =
            Posting::make(d, std::min(tc.count, Posting::kMaxCount), true);
      }
    }
    ch = Chunk();
  });
  dictionary.wait();

  // Every conversation's documents are a run of consecutive numbers.
  data->conversationDocs.resize(docCount);
  std::iota(data->conversationDocs.begin(), data->conversationDocs.end(), 0u);
  data->conversations.reserve(n);
  std::size_t doc = 0;
  for (std::size_t p = 0; p < n; ++p) {
    std::size_t count = 0;
    // The documents of conversation p directly follow those of p - 1.
    while (doc + count < docCount && data->documents[doc + count].conversation == p) ++count;
    auto [it, added] = data->conversations.try_emplace(std::move(digests->keys[p]));
    ConversationEntry& e = it->second;
    if (added) {
      e.signature = digests->signatures[p];
      e.docsBegin = doc;
      e.docsCount = static_cast<std::uint32_t>(count);
    } else {
      e.mixed = true;
      e.signature = digests->signatures[p];
      for (std::size_t j = 0; j < count; ++j)
        data->appendDocument(e, static_cast<std::uint32_t>(doc + j));
    }
    doc += count;
  }
  return data;
}

void IndexData::appendDocument(std::vector<std::uint32_t>& pool, ConversationEntry& e,
                               std::uint32_t d) {
  if (e.docsBegin + e.docsCount != pool.size()) {
    // Not at the end of the pool: move the list there first.
    const std::uint64_t begin = pool.size();
    for (std::uint32_t j = 0; j < e.docsCount; ++j) pool.push_back(pool[e.docsBegin + j]);
    e.docsBegin = begin;
  }
  pool.push_back(d);
  ++e.docsCount;
}

void IndexData::deactivate(const ConversationEntry& e) {
  for (std::uint32_t d : docsOf(e)) {
    if (active[d] != 0) {
      active[d] = 0;
      ++inactive;
    }
  }
}

void IndexData::addConversation(std::uint32_t position, const Conversation& c, std::string key,
                                const Sha256Digest& signature, TermScanner& scanner) {
  auto [it, added] = conversations.try_emplace(std::move(key));
  ConversationEntry& e = it->second;
  if (added) {
    e.docsBegin = conversationDocs.size();
  } else {
    e.mixed = true;
  }
  e.signature = signature;

  std::vector<std::uint32_t> ids;
  for (std::size_t i = 0; i < c.Messages.size(); ++i) {
    std::string_view ev = EvidenceText(c.Messages[i].Text);
    if (ev.empty()) continue;
    ids.clear();
    scanner.Scan(ev, [&](std::string_view t) { ids.push_back(terms.findOrAdd(t)); });
    if (ids.empty()) continue;
    const auto d = static_cast<std::uint32_t>(documents.size());
    documents.push_back(
        {position, static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(ids.size())});
    active.push_back(1);
    appendDocument(e, d);
    std::sort(ids.begin(), ids.end());
    if (extraSlot.size() < terms.size()) extraSlot.resize(terms.size(), TermDictionary::kNone);
    for (std::size_t j = 0; j < ids.size();) {
      std::size_t k = j;
      while (k < ids.size() && ids[k] == ids[j]) ++k;
      std::uint32_t& slotRef = extraSlot[ids[j]];
      if (slotRef == TermDictionary::kNone) {
        slotRef = static_cast<std::uint32_t>(extraLists.size());
        extraLists.emplace_back();
      }
      const auto count =
          static_cast<std::uint32_t>(std::min<std::size_t>(k - j, Posting::kMaxCount));
      extraLists[slotRef].push_back(Posting::make(d, count, true));
      j = k;
    }
  }
}

std::size_t IndexData::memoryBytes() const {
  std::size_t b = documents.capacity() * sizeof(IndexedMessage) + active.capacity() +
                  terms.memoryBytes() + baseOffsets.capacity() * sizeof(std::uint64_t) +
                  basePostings.capacity() * sizeof(Posting) +
                  extraSlot.capacity() * sizeof(std::uint32_t) +
                  extraLists.capacity() * sizeof(std::vector<Posting>) +
                  conversationDocs.capacity() * sizeof(std::uint32_t);
  if (codedBase) b += codedBase->memoryBytes();
  for (const auto& l : extraLists) b += l.capacity() * sizeof(Posting);
  for (const auto& [key, e] : conversations) {
    b += sizeof(ConversationEntry) + sizeof(std::string) + 16 + key.capacity() + 1;
  }
  b += conversations.bucket_count() * sizeof(void*);
  return b;
}

}  // namespace kest::search
