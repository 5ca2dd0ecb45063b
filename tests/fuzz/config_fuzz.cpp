// The config.toml reader on any text. Settings it reads must be written back by
// the encoder and read again unchanged (the API key aside, which never goes to the
// file), as a save after a load does.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = kest::fuzz::AsText(data, size);
  auto decoded = kest::config::DecodeConfig(in, "config.toml");
  if (!decoded) {
    KEST_FUZZ_CHECK(!decoded.error().message().empty());
    return 0;
  }
  kest::config::Config want = *decoded;
  want.Engine.APIKey.clear();
  auto encoded = kest::config::EncodeConfig(want);
  KEST_FUZZ_CHECK(encoded.has_value());
  auto again = kest::config::DecodeConfig(*encoded, "config.toml");
  KEST_FUZZ_CHECK(again.has_value());
  KEST_FUZZ_CHECK(*again == want);
  return 0;
}
