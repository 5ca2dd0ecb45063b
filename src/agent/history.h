// Keeping the conversation sendable: tool inputs that are not JSON are replaced
// before an answer enters the history, and old bulky content is shortened once
// the history grows past what a request should carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/types.h"

namespace kest::agent {

// The history's content budget in bytes (text, tool inputs and tool results).
inline constexpr int64_t kHistoryBudget = 240000;
// The newest messages are never shortened, so the model keeps its recent context.
inline constexpr size_t kHistoryKeepNewest = 16;

// Replaces the input of every tool_use block that is not valid JSON by
// {"_malformed_input": <its first 160 bytes>}, so the answer can go back to the
// service in later requests; the dispatcher answers such calls with a request to
// resend. Returns msg.
engine::Message& sanitizeToolInputs(engine::Message& msg);

// The byte size the budget counts: Text, Content and Input of every block.
int64_t historySize(const std::vector<engine::Message>& history);

// When the history is over budget and longer than the newest 16 messages, walks
// from the oldest message while the size is over budget, shortening whole
// messages: write_file inputs over 400 bytes lose their content, tool results over
// 240 bytes keep their first 160. Text is never shortened.
void compressHistory(std::vector<engine::Message>& history);

}  // namespace kest::agent
