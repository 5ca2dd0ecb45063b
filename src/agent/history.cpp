#include "agent/history.h"

#include "base/json.h"
#include "base/text.h"

namespace kest::agent {

namespace {

constexpr size_t kMalformedInputBytes = 160;
constexpr size_t kElideInputOver = 400;
constexpr size_t kElideResultOver = 240;
constexpr size_t kElidedResultKeeps = 160;
constexpr std::string_view kElidedContent = "[elided older version — use read_file for the current content]";
constexpr std::string_view kElidedOutput = "\n...[elided older tool output; re-run the command if needed]";

// The stand-in for an old write_file input: the path stays so the model still
// knows which file it wrote.
std::string elidedWriteInput(const std::string& input) {
  std::string path;
  if (auto parsed = ParseJson(input); parsed && parsed->IsObject()) path = parsed->GetString("path");
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  w.Key("content");
  w.String(kElidedContent);
  w.Key("path");
  w.String(path);
  w.EndObject();
  return out;
}

}  // namespace

engine::Message& sanitizeToolInputs(engine::Message& msg) {
  for (engine::Block& b : msg.Blocks) {
    if (b.Type != engine::kBlockToolUse || ParseJson(b.Input)) continue;
    // The writer never fails (bytes that are not UTF-8 are written as U+FFFD), so
    // the object is always representable.
    std::string repaired;
    JsonWriter w(repaired);
    w.BeginObject();
    w.Key("_malformed_input");
    w.String(CutToBytes(b.Input, kMalformedInputBytes));
    w.EndObject();
    b.Input = std::move(repaired);
  }
  return msg;
}

int64_t historySize(const std::vector<engine::Message>& history) {
  int64_t size = 0;
  for (const engine::Message& m : history) {
    for (const engine::Block& b : m.Blocks) {
      size += static_cast<int64_t>(b.Text.size() + b.Content.size() + b.Input.size());
    }
  }
  return size;
}

void compressHistory(std::vector<engine::Message>& history) {
  if (history.size() <= kHistoryKeepNewest) return;
  int64_t size = historySize(history);
  const size_t older = history.size() - kHistoryKeepNewest;
  for (size_t i = 0; i < older && size > kHistoryBudget; ++i) {
    for (engine::Block& b : history[i].Blocks) {
      if (b.Type == engine::kBlockToolUse && b.Name == "write_file" && b.Input.size() > kElideInputOver) {
        std::string elided = elidedWriteInput(b.Input);
        // Signed on purpose: an input whose path alone is long can grow.
        size -= static_cast<int64_t>(b.Input.size()) - static_cast<int64_t>(elided.size());
        b.Input = std::move(elided);
      } else if (b.Type == engine::kBlockToolResult && b.Content.size() > kElideResultOver) {
        std::string elided(CutToBytes(b.Content, kElidedResultKeeps));
        elided.append(kElidedOutput);
        size -= static_cast<int64_t>(b.Content.size()) - static_cast<int64_t>(elided.size());
        b.Content = std::move(elided);
      }
    }
  }
}

}  // namespace kest::agent
