// The importers on any bytes: the first byte picks the ChatGPT, Claude or text
// reader. What one returns, as the archive stores it, survives a save: encoded and
// read back by the fast decoder and by the lenient one, it is unchanged. The
// importers hand over valid UTF-8 (each ill-formed byte U+FFFD), so what they
// return is compared as it is.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "archive/codec.h"
#include "fuzz/fuzz_util.h"
#include "imports/import.h"

using kest::archive::Conversation;
using kest::archive::Store;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view in = kest::fuzz::AsText(data + 1, size - 1);
  const std::string source = "export.json";
  kest::Result<std::vector<Conversation>> imported;
  switch (data[0] % 3) {
    case 0:
      imported = kest::imports::importChatGPT(in, source);
      break;
    case 1:
      imported = kest::imports::importClaude(in, source);
      break;
    default:
      imported = kest::imports::importText(in, "notes.md");
  }
  if (!imported) return 0;

  Store saved;
  saved.Conversations = std::move(*imported);
  std::string encoded;
  kest::archive::encodeStore(saved, encoded);

  std::string padded = encoded;
  padded.append(kest::archive::kDecodePadding, ' ');
  Store fast;
  KEST_FUZZ_CHECK(kest::archive::decodeStoreFast(std::string_view(padded.data(), encoded.size()), fast, {}, 1));
  KEST_FUZZ_CHECK(fast == saved);
  auto lenient = kest::archive::decodeStoreLenient(encoded);
  KEST_FUZZ_CHECK(lenient.has_value());
  KEST_FUZZ_CHECK(*lenient == saved);
  return 0;
}
