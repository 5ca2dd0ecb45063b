#include "engine/types.h"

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

void Usage::Add(const Usage& other) {
  InputTokens += other.InputTokens;
  OutputTokens += other.OutputTokens;
  CacheReadTokens += other.CacheReadTokens;
  CacheWriteTokens += other.CacheWriteTokens;
}

}  // namespace kest::engine
