// The archive's two readers on any bytes. The fast one accepts only the exact
// layout the program writes and must then agree with the lenient one, on one
// thread and on several; whatever the lenient one reads must come back unchanged
// through the encoder and the fast reader, as a saved archive is loaded again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "archive/codec.h"
#include "fuzz/fuzz_util.h"

namespace {

using kest::archive::Store;

// The fast reader wants padding after its input; reading beyond that is a fault
// the sanitizers see. On one thread it also says how far it has read for good,
// which must grow and stay within the input (the caller lets go of those bytes).
bool decodeFast(std::string_view text, Store& out, int threads) {
  std::string padded(text);
  padded.append(kest::archive::kDecodePadding, ' ');
  const std::string_view input(padded.data(), text.size());
  if (threads > 1) return kest::archive::decodeStoreFastWith(input, out, threads);
  std::size_t done = 0;
  auto consumed = [&](std::size_t n) {
    KEST_FUZZ_CHECK(n >= done && n <= input.size());
    done = n;
  };
  return kest::archive::decodeStoreFast(input, out, consumed, 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = kest::fuzz::AsText(data, size);
  auto lenient = kest::archive::decodeStoreLenient(in);
  for (int threads : {1, 3}) {
    Store fast;
    if (decodeFast(in, fast, threads)) {
      KEST_FUZZ_CHECK(lenient.has_value());
      KEST_FUZZ_CHECK(fast == *lenient);
    }
  }
  if (!lenient) return 0;

  Store saved = *lenient;
  saved.Version = 1;
  std::string encoded;
  kest::archive::encodeStore(saved, encoded);
  Store back;
  KEST_FUZZ_CHECK(decodeFast(encoded, back, 1));
  KEST_FUZZ_CHECK(back == saved);
  auto lenientBack = kest::archive::decodeStoreLenient(encoded);
  KEST_FUZZ_CHECK(lenientBack && *lenientBack == saved);
  return 0;
}
