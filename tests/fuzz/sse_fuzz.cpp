// The server-sent events reader on any bytes. Read whole or in pieces cut as the
// first byte says, it hands over the same events with the same data and ends the
// same way.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sse.h"
#include "fuzz/fuzz_util.h"

namespace {

// Every event as its name, a NUL and its data, then how the reading ended.
std::string readAll(const std::vector<std::string_view>& pieces) {
  kest::fuzz::PieceReader pieceReader(pieces);
  kest::engine::ByteReader read = [&](char* buf, std::size_t n) -> kest::Result<std::size_t> {
    return pieceReader(buf, n);
  };
  std::string seen;
  kest::Status s = kest::engine::readSSE(read, [&](std::string_view event, std::string_view data) {
    seen.append(event).push_back('\0');
    seen.append(data).push_back('\n');
    return true;
  });
  seen += s ? "end" : "error: " + s.error().message();
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view in = kest::fuzz::AsText(data + 1, size - 1);
  std::vector<std::string_view> whole;
  if (!in.empty()) whole.push_back(in);
  KEST_FUZZ_CHECK(readAll(whole) == readAll(kest::fuzz::Pieces(in, data[0])));
  return 0;
}
