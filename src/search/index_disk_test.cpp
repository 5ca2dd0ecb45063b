#include "search/index_disk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "archive/test_util.h"
#include "base/hash.h"
#include "search/evidence_text.h"
#include "search/index_format.h"
#include "search/search_test_util.h"
#include "search/tokenize.h"

namespace kest::search {

using archive::Store;
using archive::Conversation;
using archive::SearchScope;
using archive::ConversationKey;

namespace {

using testing::conv;
using testing::day;
using testing::scopeOf;
using testing::storeOf;
using testing::TempDir;

std::shared_ptr<const Store> tinyStore() {
  return storeOf({conv("a", {"apple banana", "banana cherry"}, day(1))});
}

// The record that Save writes for tinyStore, by hand.
DiskSearchIndex tinyRecord(const Store& store) {
  DiskSearchIndex r;
  r.Signature = storeSignature(&store);
  r.Documents = {{0, 0, 2}, {0, 1, 2}};
  r.Postings = {{"apple", {{0, 1, true}}},
                {"banana", {{0, 1, true}, {1, 1, true}}},
                {"cherry", {{1, 1, true}}}};
  r.Checksum = diskChecksum(r);
  return r;
}

std::string errorOf(const Result<std::unique_ptr<SearchIndex>>& loaded) {
  return loaded ? "" : loaded.error().message();
}

// A cache read ahead of the store, bound once the read is most likely done (the
// order a caller that parses the archive meanwhile sees).
Result<std::unique_ptr<SearchIndex>> loadAhead(const std::string& archive,
                                               std::shared_ptr<const Store> store,
                                               CachePostings postings = CachePostings::kDecoded) {
  PendingSearchIndex pending(archive, postings);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return pending.Bind(std::move(store));
}

// The ways a cache is loaded: at once, or read ahead of the store with its
// postings decoded or left coded.
enum class LoadWay { kPlain, kAhead, kAheadCoded };
constexpr LoadWay kLoadWays[] = {LoadWay::kPlain, LoadWay::kAhead, LoadWay::kAheadCoded};
const char* nameOf(LoadWay way) {
  switch (way) {
    case LoadWay::kPlain:
      return "plain";
    case LoadWay::kAhead:
      return "read ahead";
    case LoadWay::kAheadCoded:
      return "read ahead, postings coded";
  }
  return "";
}
Result<std::unique_ptr<SearchIndex>> loadWith(LoadWay way, const std::string& archive,
                                              std::shared_ptr<const Store> store) {
  switch (way) {
    case LoadWay::kPlain:
      return LoadSearchIndex(archive, std::move(store));
    case LoadWay::kAhead:
      return loadAhead(archive, std::move(store));
    case LoadWay::kAheadCoded:
      return loadAhead(archive, std::move(store), CachePostings::kOnDemand);
  }
  return Fail("unknown way");
}

// The outcome of a load, "" for success; no way of loading may change it.
std::string loadError(const std::string& archive, std::shared_ptr<const Store> store) {
  const std::string plain = errorOf(LoadSearchIndex(archive, store));
  for (LoadWay way : kLoadWays) EXPECT_EQ(errorOf(loadWith(way, archive, store)), plain) << nameOf(way);
  return plain;
}

TEST(IndexDisk, SaveWritesTheLogicalRecordPrivately) {
  TempDir dir;
  const std::string archive = dir.file("sub/archive.json");
  auto store = tinyStore();
  ASSERT_TRUE(NewSearchIndex(store)->Save(archive));
  EXPECT_EQ(SearchIndexPath(archive), archive + ".search-index");
  EXPECT_EQ(testing::readFile(SearchIndexPath(archive)), encodeDiskSearchIndex(tinyRecord(*store)));
  struct stat st {};
  ASSERT_EQ(::stat(SearchIndexPath(archive).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.file("sub")))
    names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"archive.json.search-index"}));
  EXPECT_EQ(SaveSearchIndex(nullptr, archive).error().message(), "search index is nil");
}

TEST(IndexDisk, RoundTripGivesTheSameResults) {
  TempDir dir;
  const std::string archive = dir.file("archive.json");
  std::vector<Conversation> convs;
  for (int i = 0; i < 300; ++i) {
    convs.push_back(
        conv("c" + std::to_string(i),
             {"deploy the service " + std::to_string(i % 17),
              "database migration step " + std::to_string(i), "rollback plan and retries"},
             day(1 + i % 20), i % 2 ? "claude" : "chatgpt", i % 3 ? "p" : "q"));
  }
  auto store = storeOf(convs);
  auto built = NewSearchIndex(store);
  ASSERT_TRUE(built->Save(archive));
  for (LoadWay way : kLoadWays) {
    auto loaded = loadWith(way, archive, store);
    ASSERT_TRUE(loaded) << nameOf(way) << ": " << loaded.error().message();
    EXPECT_EQ((*loaded)->documentCount(), built->documentCount());
    EXPECT_EQ((*loaded)->termCount(), built->termCount());
    for (const char* q :
         {"deploy", "database migration 42", "rollback retries", "service 3", "plan"}) {
      for (const SearchScope& scope : {scopeOf(5), scopeOf(3, "q"), scopeOf(10, "", "", "claude")}) {
        auto a = built->Search(q, scope);
        auto b = (*loaded)->Search(q, scope);
        ASSERT_EQ(a.size(), b.size()) << q << ", " << nameOf(way);
        for (std::size_t i = 0; i < a.size(); ++i) {
          EXPECT_EQ(a[i].Conversation.get(), b[i].Conversation.get()) << q << ", " << nameOf(way);
          EXPECT_EQ(a[i].MessageIndex, b[i].MessageIndex) << q << ", " << nameOf(way);
          EXPECT_EQ(a[i].Score, b[i].Score) << q << ", " << nameOf(way);
        }
      }
    }
    // A loaded index refreshes like a built one.
    std::vector<Conversation> changed = convs;
    changed[5].Messages[0].Text = "entirely new words";
    auto next = storeOf(changed);
    (*loaded)->Refresh(next);
    EXPECT_EQ((*loaded)->inactiveCount(), 3u) << nameOf(way);
    EXPECT_EQ((*loaded)->Search("entirely new", scopeOf(1)).at(0).Conversation.get(),
              &next->Conversations[5])
        << nameOf(way);
    auto refreshed = NewSearchIndex(next);
    auto a = refreshed->Search("deploy the service 5", scopeOf(8));
    auto b = (*loaded)->Search("deploy the service 5", scopeOf(8));
    ASSERT_EQ(a.size(), b.size()) << nameOf(way);
    for (std::size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].Conversation.get(), b[i].Conversation.get()) << nameOf(way);
      EXPECT_EQ(a[i].MessageIndex, b[i].MessageIndex) << nameOf(way);
    }
  }
}

// Reading the cache ahead of the store gives the very index of a plain load, also
// for a store that repeats a conversation key, and stops cleanly when unused.
TEST(IndexDisk, ReadAheadGivesThePlainIndex) {
  TempDir dir;
  const std::string archive = dir.file("archive.json");
  std::vector<Conversation> convs;
  for (int i = 0; i < 200; ++i) {
    convs.push_back(conv("c" + std::to_string(i % 150),
                         {"deploy step " + std::to_string(i), "rollback " + std::to_string(i % 7)},
                         day(1 + i % 9), "chatgpt", i % 2 ? "p" : "q"));
  }
  auto store = storeOf(convs);
  ASSERT_TRUE(NewSearchIndex(store)->Save(archive));
  auto plain = LoadSearchIndex(archive, store);
  ASSERT_TRUE(plain) << plain.error().message();
  for (bool late : {false, true}) {
    PendingSearchIndex pending(archive);
    if (late) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto ahead = pending.Bind(store);
    ASSERT_TRUE(ahead) << ahead.error().message();
    const SearchIndex& a = **plain;
    const SearchIndex& b = **ahead;
    ASSERT_EQ(a.documentCount(), b.documentCount());
    EXPECT_EQ(a.termCount(), b.termCount());
    for (std::size_t d = 0; d < a.documentCount(); ++d) {
      EXPECT_EQ(a.document(d).conversation, b.document(d).conversation);
      EXPECT_EQ(a.document(d).message, b.document(d).message);
      EXPECT_EQ(a.document(d).length, b.document(d).length);
    }
    for (const Conversation& c : store->Conversations) {
      EXPECT_EQ(a.documentsOf(ConversationKey(c)), b.documentsOf(ConversationKey(c)));
    }
    for (const char* q : {"deploy step 17", "rollback 3", "step"}) {
      auto x = a.Search(q, scopeOf(8, "q"));
      auto y = b.Search(q, scopeOf(8, "q"));
      ASSERT_EQ(x.size(), y.size()) << q;
      for (std::size_t i = 0; i < x.size(); ++i) {
        EXPECT_EQ(x[i].Conversation.get(), y[i].Conversation.get()) << q;
        EXPECT_EQ(x[i].Score, y[i].Score) << q;
      }
    }
    EXPECT_EQ(pending.Bind(store).error().message(), "search index is already bound");
  }
  // Made and dropped unbound, as when the archive fails to load.
  { PendingSearchIndex unused(archive); }
}

std::uint64_t blocksOf(const std::string& cache) {
  const std::string bytes = testing::readFile(cache);
  std::uint64_t blocks = 0;
  if (bytes.size() >= kIndexHeaderBytes) std::memcpy(&blocks, bytes.data() + 176, 8);
  return blocks;
}

// Every shape of block the writer makes loads, however the checksum's stream falls
// into blocks and ring pieces: a block whose stream stays within or outgrows the
// ring of pieces between the decoding and the digest (16 pieces of 192 KiB; one
// block is decoded on the digest's own thread), one term alone longer than a
// piece, blocks just within, filling and past the window the decoders run ahead
// of the digest in (16).
TEST(IndexDisk, EveryBlockShapeLoads) {
  auto messages = [](int n, const std::string& text) {
    return std::vector<std::string>(static_cast<std::size_t>(n), text);
  };
  std::string distinct;  // 30,000 words in one message
  for (int i = 0; i < 30000; ++i) distinct += "w" + std::to_string(i) + " ";
  // n words of 3 letters: over kBlockPostings messages of them make n blocks.
  auto words = [](int n) {
    std::string text;
    for (char c = 'a'; c < 'a' + n; ++c) text += std::string(3, c) + " ";
    return text;
  };
  const std::string tenWords = words(10);
  std::string longWords;  // 60,000 words of 40 bytes: 3.9 MB of the stream
  for (int i = 0; i < 60000; ++i) {
    std::string w = "w" + std::to_string(i);
    longWords += w + std::string(40 - w.size(), 'x') + " ";
  }
  struct Case {
    const char* name;
    std::vector<Conversation> convs;
    std::uint64_t blocks;
    const char* query;
  };
  const std::vector<Case> cases = {
      {"no terms", {}, 0, "anything"},
      {"one small block", {conv("a", {"apple banana", "banana cherry"})}, 1, "banana"},
      {"one block, many terms within the ring", {conv("a", {distinct})}, 1, "w29999"},
      {"one block, many terms past the ring", {conv("a", {longWords})}, 1,
       "w59999xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
      {"one block, one term within the ring", {conv("a", messages(40000, "word"))}, 1, "word"},
      {"one block, one term of every posting", {conv("a", messages(100000, "word"))}, 1, "word"},
      {"one block, one term past the ring", {conv("a", messages(140000, "word"))}, 1, "word"},
      {"one term longer than a piece", {conv("a", {std::string(300 * 1024, 'x'), "y"})}, 1, "y"},
      {"two blocks", {conv("a", messages(40000, "alpha beta")), conv("b", messages(40000, "gamma"))}, 2,
       "gamma"},
      {"ten blocks", {conv("a", messages(70000, tenWords))}, 10, "eee jjj"},
      {"blocks just within the decode window", {conv("a", messages(66000, words(15)))}, 15, "eee ooo"},
      {"blocks filling the decode window", {conv("a", messages(66000, words(16)))}, 16, "eee ppp"},
      {"blocks just past the decode window", {conv("a", messages(66000, words(17)))}, 17, "eee qqq"},
      // The documents go to the digest through pieces of 8,192 and a ring of 16
      // pieces (131,072 documents).
      {"documents just below a piece", {conv("a", messages(8191, tenWords))}, 2, "eee jjj"},
      {"documents filling a piece", {conv("a", messages(8192, tenWords))}, 2, "eee jjj"},
      {"documents just past a piece", {conv("a", messages(8193, tenWords))}, 2, "eee jjj"},
      {"documents filling the ring", {conv("a", messages(65536, "alpha")), conv("b", messages(65536, "gamma"))}, 2,
       "gamma"},
      {"documents just past the ring", {conv("a", messages(65536, "alpha")), conv("b", messages(65537, "gamma"))},
       2, "gamma"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string archive = dir.file("archive.json");
    auto store = storeOf(c.convs);
    auto built = NewSearchIndex(store);
    ASSERT_TRUE(built->Save(archive)) << c.name;
    ASSERT_EQ(blocksOf(SearchIndexPath(archive)), c.blocks) << c.name;
    const std::string saved = testing::readFile(SearchIndexPath(archive));
    // Twice each way: the first search of a process and every later one read the same cache.
    for (int round = 0; round < 2; ++round) {
      for (LoadWay way : kLoadWays) {
        const std::string what = std::string(c.name) + ", " + nameOf(way);
        auto loaded = loadWith(way, archive, store);
        ASSERT_TRUE(loaded) << what << ": " << loaded.error().message();
        EXPECT_EQ((*loaded)->termCount(), built->termCount()) << what;
        // Searched twice: postings left coded are decoded by the first search only.
        for (int search = 0; search < 2; ++search) {
          auto want = built->Search(c.query, scopeOf(5));
          auto got = (*loaded)->Search(c.query, scopeOf(5));
          ASSERT_EQ(got.size(), want.size()) << what;
          for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].MessageIndex, want[i].MessageIndex) << what;
            EXPECT_EQ(got[i].Score, want[i].Score) << what;
          }
        }
        // Saved again, every posting (searched or not) gives the very same file.
        const std::string again = dir.file("again.json");
        ASSERT_TRUE((*loaded)->Save(again)) << what;
        EXPECT_TRUE(testing::readFile(SearchIndexPath(again)) == saved) << what;
      }
    }
    // The documents are decoded beside the blocks; a fault in them stops the load
    // however many blocks follow.
    if (built->documentCount() > 0) {
      std::string damaged = saved;
      std::uint64_t docs;
      std::memcpy(&docs, damaged.data() + 184, 8);
      damaged[kIndexHeaderBytes + docs - 1] = '\x80';
      testing::writeFile(SearchIndexPath(archive), damaged);
      EXPECT_EQ(loadError(archive, store), "decoding search index: documents are cut off") << c.name;
    }
  }
}

// Postings left coded are decoded from the mapped cache file when first searched.
// Cache files are replaced, never rewritten in place; one rewritten in place anyway
// must give at most the postings that still decode, never a document the index
// does not have.
TEST(IndexDisk, CodedPostingsSurviveAFileRewrittenInPlace) {
  TempDir dir;
  const std::string archive = dir.file("archive.json");
  std::vector<Conversation> convs;
  for (int i = 0; i < 50; ++i) convs.push_back(conv("c" + std::to_string(i), {"apple banana", "banana cherry"}));
  auto store = storeOf(convs);
  ASSERT_TRUE(NewSearchIndex(store)->Save(archive));
  const std::string cache = SearchIndexPath(archive);
  const std::string good = testing::readFile(cache);
  std::uint64_t docBytes, termBytes, postingBytes;
  std::memcpy(&docBytes, good.data() + 184, 8);
  std::memcpy(&termBytes, good.data() + 192, 8);
  std::memcpy(&postingBytes, good.data() + 200, 8);
  const std::size_t postingsAt = kIndexHeaderBytes + docBytes + termBytes;
  struct Case {
    const char* name;
    char fill;  // every byte of the postings section
  };
  // 0x7F: every posting's document is 127 past the one before, beyond the first
  // few; 0xFF: varints that never end.
  for (const Case& c : {Case{"documents beyond the index", '\x7f'}, Case{"postings cut off", '\xff'}}) {
    testing::writeFile(cache, good);
    auto loaded = loadAhead(archive, store, CachePostings::kOnDemand);
    ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().message();
    const int fd = ::open(cache.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::string fill(postingBytes, c.fill);
    ASSERT_EQ(::pwrite(fd, fill.data(), fill.size(), static_cast<off_t>(postingsAt)),
              static_cast<ssize_t>(fill.size()));
    ::close(fd);
    for (const char* q : {"banana", "apple cherry"}) {
      for (const auto& r : (*loaded)->Search(q, scopeOf(100))) {
        ASSERT_TRUE(r.Conversation) << c.name;
        ASSERT_LT(static_cast<std::size_t>(r.MessageIndex), r.Conversation->Messages.size()) << c.name;
      }
    }
  }
}

// Front coding lets a small cache rebuild huge terms: each term shares the whole
// one before it. Past what its archive could hold, such a cache is damaged; the same
// terms load beside an archive large enough to have held them (the loader does not
// look for the words in it).
TEST(IndexDisk, RebuiltTermsAreBoundedByTheArchive) {
  TempDir dir;
  const std::string archive = dir.file("archive.json");
  auto store = tinyStore();
  DiskSearchIndex r = tinyRecord(*store);
  std::string prefix(4000, 'p');
  for (int i = 0; i < 2000; ++i) {
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, "%05d", i);
    r.Postings.push_back({prefix + suffix, {{0, 1, true}}});
  }
  r.Checksum = diskChecksum(r);
  testing::writeFile(SearchIndexPath(archive), encodeDiskSearchIndex(r));
  const std::string tooMany = "decoding search index: terms add up to more than the archive holds";
  EXPECT_EQ(loadError(archive, store), tooMany);
  testing::writeFile(archive, std::string(2000 * 4005 + 1000, ' '));
  EXPECT_EQ(loadError(archive, store), "");

  // Lower-casing makes some words half as long again; a kilobyte more is left for
  // the synonym table's concepts. Below, at and above the archive size that allows.
  std::size_t termBytes = 0;
  for (const auto& [term, postings] : r.Postings) termBytes += term.size();
  const std::size_t least = (2 * (termBytes - 1024) + 2) / 3;  // the least A with A + A / 2 >= that
  for (const auto& [size, error] : {std::pair{least - 1, tooMany}, {least, ""}, {least + 1, ""}}) {
    testing::writeFile(archive, std::string(size, ' '));
    EXPECT_EQ(loadError(archive, store), error) << size;
  }
}

// Two letters grow when lower-cased, from 2 bytes to 3: an archive of words made of
// them has more bytes of terms than of text, and its cache is as good as any.
TEST(IndexDisk, TermsLongerThanTheirWordsLoad) {
  TempDir dir;
  const std::string archive = dir.file("archive.json");
  std::string text;
  for (int i = 0; i < 1024; ++i) {
    std::string word;
    for (int k = 0; k < 400; ++k) word += "\u023a";
    for (int bit = 0; bit < 10; ++bit) word += (i >> bit) & 1 ? "\u023e" : "\u023a";
    text += word + " ";
  }
  auto store = std::make_shared<Store>();
  store->Conversations = {conv("a", {text}, day(1))};
  ASSERT_TRUE(archive::Save(archive, store.get()));
  auto index = NewSearchIndex(store);
  ASSERT_TRUE(index->Save(archive));
  std::size_t termBytes = 0;
  for (const std::string& t : tokenize(text)) termBytes += t.size();
  ASSERT_GT(termBytes, std::filesystem::file_size(archive));
  EXPECT_EQ(loadError(archive, store), "");
  auto loaded = LoadSearchIndex(archive, store);
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)->Search(text.substr(0, text.find(' ')), scopeOf(5)).size(), 1u);
}

TEST(IndexDisk, SavesOnlyActiveDocuments) {
  TempDir dir;
  const std::string archive = dir.file("archive.json");
  auto index = NewSearchIndex(storeOf({conv("a", {"alpha words"}), conv("b", {"beta words"})}));
  auto next = storeOf({conv("b", {"beta words"}), conv("c", {"gamma words"})});
  index->Refresh(next);
  ASSERT_EQ(index->documentCount(), 3u);
  ASSERT_TRUE(index->Save(archive));
  auto loaded = LoadSearchIndex(archive, next);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ((*loaded)->documentCount(), 2u);
  EXPECT_EQ((*loaded)->inactiveCount(), 0u);
  EXPECT_EQ((*loaded)->termCount(), 3u);  // alpha is gone
  EXPECT_EQ((*loaded)->Search("gamma", scopeOf(1)).at(0).Conversation.get(),
            &next->Conversations[1]);
  EXPECT_TRUE((*loaded)->Search("alpha", scopeOf(1)).empty());
}

TEST(IndexDisk, RejectsEveryInvalidCache) {
  TempDir dir;
  const std::string archive = dir.file("archive.json");
  const std::string cache = SearchIndexPath(archive);
  auto store = tinyStore();
  const DiskSearchIndex good = tinyRecord(*store);
  auto withChecksum = [](DiskSearchIndex r) {
    r.Checksum = diskChecksum(r);
    return r;
  };
  // The last byte of the documents section made to promise one more.
  auto cutDocuments = [](std::string b) {
    std::uint64_t docs;
    std::memcpy(&docs, b.data() + 184, 8);
    b[kIndexHeaderBytes + docs - 1] = '\x80';
    return b;
  };

  testing::writeFile(cache, encodeDiskSearchIndex(good));
  EXPECT_EQ(loadError(archive, store), "");

  struct Case {
    const char* name;
    std::function<std::string()> bytes;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"other version",
       [&] {
         DiskSearchIndex r = good;
         r.Version = 2;
         return encodeDiskSearchIndex(r);
       },
       "search index is stale"},
      {"other signature",
       [&] {
         DiskSearchIndex r = good;
         r.Signature = std::string(64, '0');
         return encodeDiskSearchIndex(r);
       },
       "search index is stale"},
      {"altered checksum",
       [&] {
         DiskSearchIndex r = good;
         r.Checksum[10] = r.Checksum[10] == 'a' ? 'b' : 'a';
         return encodeDiskSearchIndex(r);
       },
       "search index checksum is invalid"},
      {"empty checksum",
       [&] {
         DiskSearchIndex r = good;
         r.Checksum.clear();
         return encodeDiskSearchIndex(r);
       },
       "search index checksum is invalid"},
      {"postings changed under the checksum",
       [&] {
         DiskSearchIndex r = good;
         r.Postings[1].second[1].Count = 2;
         return encodeDiskSearchIndex(r);
       },
       "search index checksum is invalid"},
      {"message past the end",
       [&] {
         DiskSearchIndex r = good;
         r.Documents[1].Message = 2;
         return encodeDiskSearchIndex(withChecksum(r));
       },
       "search index contains an invalid document reference"},
      {"conversation past the end",
       [&] {
         DiskSearchIndex r = good;
         r.Documents[0].Conversation = 1;
         return encodeDiskSearchIndex(withChecksum(r));
       },
       "search index contains an invalid document reference"},
      {"posting past the documents",
       [&] {
         DiskSearchIndex r = good;
         r.Postings[2].second[0].Document = 2;
         return encodeDiskSearchIndex(withChecksum(r));
       },
       "search index contains an invalid posting"},
      {"stale wins over a bad checksum",
       [&] {
         DiskSearchIndex r = good;
         r.Signature = "x";
         r.Checksum = "y";
         return encodeDiskSearchIndex(r);
       },
       "search index is stale"},
      {"not ours", [] { return std::string("{\"Version\":3}"); },
       "decoding search index: file is shorter than its header"},
      {"wrong magic", [] { return std::string(4096, 'x'); },
       "decoding search index: not a search index file"},
      {"cut short", [&] { return encodeDiskSearchIndex(good).substr(0, 270); },
       "decoding search index: sections do not add up to the file size"},
      {"terms out of order",
       [&] {
         DiskSearchIndex r = good;
         std::swap(r.Postings[0], r.Postings[1]);
         return encodeDiskSearchIndex(withChecksum(r));
       },
       "decoding search index: terms are out of order"},
      {"documents cut off", [&] { return cutDocuments(encodeDiskSearchIndex(good)); },
       "decoding search index: documents are cut off"},
      {"documents are reported before the terms",
       [&] {
         DiskSearchIndex r = good;
         std::swap(r.Postings[0], r.Postings[1]);
         return cutDocuments(encodeDiskSearchIndex(withChecksum(r)));
       },
       "decoding search index: documents are cut off"},
      {"flipped posting byte",
       [&] {
         std::string b = encodeDiskSearchIndex(good);
         // The first byte after the terms section: the first posting's document.
         std::uint64_t docs, terms;
         std::memcpy(&docs, b.data() + 184, 8);
         std::memcpy(&terms, b.data() + 192, 8);
         b[kIndexHeaderBytes + docs + terms] = '\x80';
         return b;
       },
       "decoding search index: postings are cut off"},
  };
  for (const Case& c : cases) {
    testing::writeFile(cache, c.bytes());
    EXPECT_EQ(loadError(archive, store), c.want) << c.name;
  }

  // A changed message text makes the whole cache stale.
  testing::writeFile(cache, encodeDiskSearchIndex(good));
  Store changed = *store;
  changed.Conversations[0].Messages[1].Text = "banana cherries";
  EXPECT_EQ(loadError(archive, std::make_shared<Store>(changed)), "search index is stale");
  EXPECT_EQ(loadError(archive, nullptr), "search index is stale");

  // No file at all: the file system's error, unchanged.
  std::filesystem::remove(cache);
  Result<std::unique_ptr<SearchIndex>> both[] = {LoadSearchIndex(archive, store),
                                                 loadAhead(archive, store)};
  for (const auto& missing : both) {
    ASSERT_FALSE(missing);
    EXPECT_TRUE(Is(missing.error(), std::errc::no_such_file_or_directory));
    EXPECT_EQ(missing.error().message(), "open " + cache + ": no such file or directory");
  }
}

TEST(IndexDisk, SizeLimitIsCheckedBeforeReading) {
  TempDir dir;
  const std::string archive = dir.file("archive.json");
  const int fd = ::open(SearchIndexPath(archive).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxSearchIndexBytes + 1)), 0);  // sparse
  ::close(fd);
  EXPECT_EQ(loadError(archive, tinyStore()), "search index is too large");
}

// A FIFO at the cache's path is an unusable cache, never a hang.
TEST(IndexDisk, FifoIsRefusedWithoutBlocking) {
  TempDir dir;
  const std::string archive = dir.file("archive.json");
  const std::string cache = SearchIndexPath(archive);
  ASSERT_EQ(::mkfifo(cache.c_str(), 0600), 0);
  EXPECT_EQ(loadError(archive, tinyStore()), "open " + cache + ": not a regular file");
}

TEST(IndexDisk, BusyLockFailsTheSave) {
  TempDir dir;
  const std::string archive = dir.file("archive.json");
  testing::writeFile(SearchIndexPath(archive) + ".lock", std::string(32, 'f'));
  auto st = NewSearchIndex(tinyStore())->Save(archive);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "locking search index: memory store is busy; another import may be running");
  EXPECT_FALSE(std::filesystem::exists(SearchIndexPath(archive)));
}

// Damaged files of every kind must be refused or give a usable index, never a
// crash or a reference outside the store (run it under the sanitizers too).
TEST(IndexDisk, DamagedFilesAreRefusedSafely) {
  TempDir dir;
  const std::string archive = dir.file("archive.json");
  std::vector<Conversation> convs;
  for (int i = 0; i < 40; ++i) {
    convs.push_back(conv("c" + std::to_string(i),
                         {"alpha beta " + std::to_string(i), "gamma delta epsilon", "zeta"}));
  }
  auto store = storeOf(convs);
  ASSERT_TRUE(NewSearchIndex(store)->Save(archive));
  const std::string good = testing::readFile(SearchIndexPath(archive));
  std::mt19937 rng(11);
  int loaded = 0;
  for (int iter = 0; iter < 1500; ++iter) {
    std::string bytes = good;
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = rng() % bytes.size();
      switch (rng() % 4) {
        case 0:
          bytes[at] = static_cast<char>(rng());
          break;
        case 1:
          bytes.resize(at);
          break;
        case 2:
          bytes.insert(at, std::string(1 + rng() % 9, static_cast<char>(rng())));
          break;
        default:
          bytes[at] ^= static_cast<char>(1u << (rng() % 8));
          break;
      }
      if (bytes.empty()) bytes = "x";
    }
    // A new file each time: rewriting one in place makes some file systems flush.
    const std::string damaged = dir.file("damaged" + std::to_string(iter) + ".json");
    testing::writeFile(SearchIndexPath(damaged), bytes);
    auto index = LoadSearchIndex(damaged, store);
    // The same with the postings left coded: decoded by the searches below.
    auto coded = PendingSearchIndex(damaged, CachePostings::kOnDemand).Bind(store);
    ASSERT_EQ(errorOf(coded), errorOf(index));
    std::filesystem::remove(SearchIndexPath(damaged));
    if (!index) continue;
    ++loaded;
    for (const char* q : {"alpha", "gamma zeta", "beta 7"}) {
      for (const SearchIndex* i : {index->get(), coded->get()}) {
        for (const auto& r : i->Search(q, scopeOf(5))) {
          ASSERT_LT(static_cast<std::size_t>(r.MessageIndex), r.Conversation->Messages.size());
        }
      }
    }
  }
  // Only edits the checksum does not see (padding, unused header bytes) load.
  EXPECT_LT(loaded, 200);
}

TEST(IndexDisk, AFewBytesAPosting) {
  TempDir dir;
  const std::string archive = dir.file("archive.json");
  std::mt19937 rng(3);
  std::vector<std::string> vocabulary;
  for (int i = 0; i < 3000; ++i) vocabulary.push_back("w" + std::to_string(i * 7919 % 100000));
  std::vector<Conversation> convs;
  std::size_t postings = 0;
  for (int c = 0; c < 2000; ++c) {
    std::vector<std::string> texts;
    for (int m = 0; m < 5; ++m) {
      std::string t;
      for (int w = 0; w < 30; ++w) t += vocabulary[std::min(rng() % 3000, rng() % 3000)] + " ";
      std::vector<std::string> terms = tokenize(t);
      std::sort(terms.begin(), terms.end());
      postings += static_cast<std::size_t>(std::unique(terms.begin(), terms.end()) - terms.begin());
      texts.push_back(t);
    }
    convs.push_back(conv("c" + std::to_string(c), texts));
  }
  ASSERT_TRUE(NewSearchIndex(storeOf(convs))->Save(archive));
  const auto bytes = std::filesystem::file_size(SearchIndexPath(archive));
  EXPECT_LT(static_cast<double>(bytes) / static_cast<double>(postings), 4.0)
      << bytes << " bytes, " << postings;
}

}  // namespace
}  // namespace kest::search
