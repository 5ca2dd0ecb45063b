// Both providers' streamed answers on any bytes, read whole, in pieces cut as the
// first byte says, and one byte at a time. The three readings give the same
// answer block by block (text, tool calls and their arguments), the same events
// on the way and the same failure.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/answer.h"
#include "fuzz/fuzz_util.h"

namespace {

using kest::engine::Block;
using kest::engine::Event;
using kest::engine::WireFormat;

struct Reading {
  std::vector<std::string> events;  // every event but "done", described
  std::vector<Block> blocks;        // the finished answer's, when it finished
  std::string role;
  std::string end;                  // "complete" or the failure

  bool operator==(const Reading&) const = default;
};

Reading read(WireFormat format, const std::vector<std::string_view>& pieces) {
  kest::fuzz::PieceReader pieceReader(pieces);
  kest::engine::ByteReader bytes = [&](char* buf, std::size_t n) -> kest::Result<std::size_t> {
    return pieceReader(buf, n);
  };
  Reading r;
  kest::engine::AnswerOptions options;
  options.MaxAnswerBytes = 4096;  // so that the fuzzer reaches the bound too
  auto err = kest::engine::ReadAnswer(
      format, bytes,
      [&](Event&& e) {
        if (e.Message) {
          r.role = e.Message->Role;
          r.blocks = e.Message->Blocks;
        }
        r.events.push_back(e.Type + '\0' + e.Text + '\0' + e.ToolID + '\0' + e.ToolName + '\0' + e.Delta + '\0' +
                           e.StopReason + '\0' + std::to_string(e.Usage.InputTokens) + ',' +
                           std::to_string(e.Usage.OutputTokens));
      },
      options);
  r.end = err ? "failed: " + err->message() : "complete";
  return r;
}

void checkSame(const Reading& got, const Reading& want) {
  KEST_FUZZ_CHECK(got.end == want.end);
  KEST_FUZZ_CHECK(got.role == want.role);
  KEST_FUZZ_CHECK(got.blocks.size() == want.blocks.size());
  for (std::size_t i = 0; i < want.blocks.size(); ++i) KEST_FUZZ_CHECK(got.blocks[i] == want.blocks[i]);
  KEST_FUZZ_CHECK(got.events == want.events);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view in = kest::fuzz::AsText(data + 1, size - 1);
  std::vector<std::string_view> whole, bytes;
  if (!in.empty()) whole.push_back(in);
  for (std::size_t i = 0; i < in.size(); ++i) bytes.push_back(in.substr(i, 1));
  const auto pieces = kest::fuzz::Pieces(in, data[0]);
  for (WireFormat format : {WireFormat::Anthropic, WireFormat::Compat}) {
    const Reading want = read(format, whole);
    checkSame(read(format, pieces), want);
    checkSame(read(format, bytes), want);
  }
  return 0;
}
