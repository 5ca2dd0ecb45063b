/*
 * Builds conversation blocks and messages, picks blocks out of a message by type, and sums token
 * counts. Both Usage methods go through addCounts, so clamping and saturation are the same for a
 * running sum and a total.
 */
#include "engine/types.h"

#include <algorithm>
#include <limits>

namespace kest::engine {

Block TextBlock(std::string text) {
  Block b;
  b.Type = kBlockText;
  b.Text = std::move(text);
  return b;
}

Block ToolResultBlock(std::string toolUseID, std::string content, bool isError) {
  Block b;
  b.Type = kBlockToolResult;
  b.ToolUseID = std::move(toolUseID);
  b.Content = std::move(content);
  b.IsError = isError;
  return b;
}

std::string Message::Text() const {
  std::string out;
  for (const auto& b : Blocks) {
    if (b.Type == kBlockText) out += b.Text;
  }
  return out;
}

std::vector<Block> Message::ToolCalls() const {
  std::vector<Block> out;
  for (const auto& b : Blocks) {
    if (b.Type == kBlockToolUse) out.push_back(b);
  }
  return out;
}

Message UserText(std::string text) {
  Message m;
  m.Role = "user";
  m.Blocks.push_back(TextBlock(std::move(text)));
  return m;
}

namespace {

// a + b, negatives read as 0, stopping at INT64_MAX.
int64_t addCounts(int64_t a, int64_t b) {
  // Clamping must come first: with a negative a, the subtraction below could itself overflow.
  a = std::max<int64_t>(a, 0);
  b = std::max<int64_t>(b, 0);
  // Compares against the room left instead of adding first, as signed overflow is undefined. With
  // a at INT64_MAX - 1 and b at 2, the room is 1, so the result is INT64_MAX.
  return b > std::numeric_limits<int64_t>::max() - a ? std::numeric_limits<int64_t>::max() : a + b;
}

}  // namespace

int64_t Usage::Total() const {
  return addCounts(addCounts(InputTokens, OutputTokens), addCounts(CacheReadTokens, CacheWriteTokens));
}

void Usage::Add(const Usage& other) {
  // A negative count already held becomes 0 here, even when 0 is added.
  InputTokens = addCounts(InputTokens, other.InputTokens);
  OutputTokens = addCounts(OutputTokens, other.OutputTokens);
  CacheReadTokens = addCounts(CacheReadTokens, other.CacheReadTokens);
  CacheWriteTokens = addCounts(CacheWriteTokens, other.CacheWriteTokens);
}

}  // namespace kest::engine
