// The browser host's request decoding on any bytes, taken both as a request body
// and as a page address. A canonical address is its own canonical form (same
// provider, same address), and a decoded request's address, when it has one,
// behaves the same way.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "browserbridge/request.h"
#include "browserbridge/url.h"
#include "fuzz/fuzz_util.h"

namespace {

void checkCanonical(std::string_view url) {
  auto first = kest::browserbridge::canonical(url);
  if (!first) {
    KEST_FUZZ_CHECK(!first.error().message().empty());
    return;
  }
  KEST_FUZZ_CHECK(kest::fuzz::TerminalSafe(first->URL));
  auto again = kest::browserbridge::canonical(first->URL);
  KEST_FUZZ_CHECK(again.has_value());
  KEST_FUZZ_CHECK(again->Provider == first->Provider);
  KEST_FUZZ_CHECK(again->URL == first->URL);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = kest::fuzz::AsText(data, size);
  checkCanonical(in);
  auto req = kest::browserbridge::decodeRequest(in);
  if (!req) return 0;
  checkCanonical(req->URL);
  (void)kest::browserbridge::validateProject(req->Project.Name, req->Project.WorkspaceID);
  return 0;
}
