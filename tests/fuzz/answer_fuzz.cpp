// A streamed answer of either provider on any bytes. The in-place payload reader
// gives exactly the events and the failure that the full JSON parser gives, and
// neither depends on how the bytes arrive. The first byte picks the provider and
// the cuts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/answer.h"
#include "fuzz/fuzz_util.h"

namespace {

using kest::engine::Event;

// What an event carries, in one comparable line.
std::string describe(const Event& e) {
  std::string s = e.Type + '\0' + e.Text + '\0' + e.ToolID + '\0' + e.ToolName + '\0' + e.Delta + '\0' +
                  e.StopReason + '\0' + std::to_string(e.Usage.InputTokens) + ',' +
                  std::to_string(e.Usage.OutputTokens) + ',' + std::to_string(e.Usage.CacheReadTokens) + ',' +
                  std::to_string(e.Usage.CacheWriteTokens);
  if (e.Message) {
    s += '\0' + e.Message->Role;
    for (const auto& call : e.Message->ToolCalls()) s += '\0' + call.Name + '\0' + call.ID + '\0' + call.Input;
    s += '\0' + e.Message->Text();
  }
  if (e.Err) s += '\0' + e.Err->message();
  return s;
}

std::string readAnswer(kest::engine::WireFormat format, const std::vector<std::string_view>& pieces,
                       bool inPlace) {
  kest::fuzz::PieceReader pieceReader(pieces);
  kest::engine::ByteReader read = [&](char* buf, std::size_t n) -> kest::Result<std::size_t> {
    return pieceReader(buf, n);
  };
  std::string seen;
  kest::engine::AnswerOptions options;
  options.InPlacePayloads = inPlace;
  options.MaxAnswerBytes = 4096;  // so that the fuzzer reaches the bound too
  auto err = kest::engine::ReadAnswer(format, read, [&](Event&& e) { seen += describe(e) + '\n'; }, options);
  seen += err ? "failed: " + err->message() : "complete";
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto format = data[0] & 1 ? kest::engine::WireFormat::Compat : kest::engine::WireFormat::Anthropic;
  const std::string_view in = kest::fuzz::AsText(data + 1, size - 1);
  std::vector<std::string_view> whole;
  if (!in.empty()) whole.push_back(in);
  const std::string full = readAnswer(format, whole, false);
  KEST_FUZZ_CHECK(readAnswer(format, whole, true) == full);
  KEST_FUZZ_CHECK(readAnswer(format, kest::fuzz::Pieces(in, data[0] >> 1), true) == full);
  return 0;
}
