// The index cache loader on any file content, bound to a small fixed archive.
// When the content's header has a full-length signature slot, the slot is set to
// the archive's signature first, so the fuzzer gets past the staleness check to
// the decoding and the checksum. An index that loads must answer searches, refer
// only to messages the archive has, and save to a cache that loads again.
//
// The seed corpus holds caches that SaveSearchIndex wrote for tinyStore().
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "archive/store.h"
#include "base/test_util.h"
#include "fuzz/fuzz_util.h"
#include "search/index_disk.h"
#include "search/index_format.h"
#include "search/search_index.h"

namespace {

using kest::archive::Conversation;
using kest::archive::Message;
using kest::archive::Store;

std::shared_ptr<const Store> tinyStore() {
  auto store = std::make_shared<Store>();
  Conversation a;
  a.ID = "c1";
  a.Provider = "claude";
  a.Collection = "kest";
  a.Title = "Parser fixes";
  a.UpdatedAt = kest::Time::FromUnix(1700000000);
  a.Messages = {
      Message{"m1", "user", "why does the tokenizer split snake_case names?", kest::Time::FromUnix(1700000000)},
      Message{"m2", "assistant", "Because underscores are separators; see tokenize.cpp 42.", {}},
  };
  Conversation b;
  b.ID = "c2";
  b.Provider = "chatgpt";
  b.Collection = "notes";
  b.WorkspaceID = "ws1";
  b.Title = "Trip";
  b.UpdatedAt = kest::Time::FromUnix(1700100000);
  b.Messages = {Message{"m1", "user", "pack the blue tent and 2 stoves", {}}};
  store->Conversations = {a, b};
  return store;
}

struct Fixture {
  kest::testing::TempDir dir;
  std::shared_ptr<const Store> store = tinyStore();
  std::string signature = kest::search::storeSignature(store.get());
};

Fixture& fixture() {
  static Fixture f;  // its directory goes at exit
  return f;
}

void checkIndex(const kest::search::SearchIndex& index, const Store& store) {
  for (std::size_t d = 0; d < index.documentCount(); ++d) {
    const kest::search::IndexedMessage m = index.document(d);
    KEST_FUZZ_CHECK(m.conversation < store.Conversations.size());
    KEST_FUZZ_CHECK(m.message < store.Conversations[m.conversation].Messages.size());
  }
  for (std::string_view query : {"tokenizer", "tent stoves", "42", "snake_case names"}) {
    for (int limit : {1, 5}) {
      kest::archive::SearchScope scope;
      scope.Limit = limit;
      for (const auto& hit : index.Search(query, scope)) {
        KEST_FUZZ_CHECK(hit.Conversation != nullptr);
        KEST_FUZZ_CHECK(hit.MessageIndex >= 0 &&
                        static_cast<std::size_t>(hit.MessageIndex) < hit.Conversation->Messages.size());
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fixture& f = fixture();
  std::string file(kest::fuzz::AsText(data, size));
  if (file.size() >= kest::search::kIndexHeaderBytes &&
      std::memcmp(file.data(), kest::search::kIndexMagic, sizeof kest::search::kIndexMagic) == 0 &&
      static_cast<unsigned char>(file[16]) == f.signature.size()) {
    file.replace(17, f.signature.size(), f.signature);
  }
  const std::string archive = f.dir.file("archive.json");
  kest::testing::writeFile(kest::search::SearchIndexPath(archive), file);

  auto loaded = kest::search::LoadSearchIndex(archive, f.store);
  if (!loaded) return 0;
  KEST_FUZZ_CHECK(*loaded != nullptr);
  const kest::search::SearchIndex& index = **loaded;
  checkIndex(index, *f.store);

  const std::string again = f.dir.file("again.json");
  KEST_FUZZ_CHECK(index.Save(again).has_value());
  auto reloaded = kest::search::LoadSearchIndex(again, f.store);
  KEST_FUZZ_CHECK(reloaded.has_value());
  KEST_FUZZ_CHECK((*reloaded)->documentCount() == index.documentCount());
  KEST_FUZZ_CHECK((*reloaded)->termCount() == index.termCount());
  return 0;
}
