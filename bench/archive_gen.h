// Deterministic synthetic archives for the benchmarks: the same size and seed
// always give the same bytes. Texts mix prose, code with <, > and &, quotes, line
// breaks and some non-ASCII, and average about 900 bytes per message as written.
#pragma once

#include <cstdint>
#include <random>
#include <string>

#include "archive/store.h"
#include "base/text.h"

namespace kest::bench {

// One draw gives all 16 digits, filled from the last to the first with the low four bits each
// time. Leading zeros stay: 0x1f becomes 000000000000001f.
inline std::string hex16(std::mt19937_64& rng) {
  static const char* digits = "0123456789abcdef";
  std::uint64_t v = rng();
  std::string s(16, '0');
  for (int i = 15; i >= 0; --i, v >>= 4) s[static_cast<std::size_t>(i)] = digits[v & 15];
  return s;
}

// Built once, on the first call, and shared by all later ones.
inline const std::vector<std::string>& vocabulary() {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> w = {
        "the",     "a",        "to",       "of",       "and",     "in",      "is",
        "archive", "function", "returns",  "error",    "memory",  "search",  "index",
        "build",   "test",     "failing",  "because",  "config",  "server",  "client",
        "request", "response", "timeout",  "retry",    "lock",    "file",    "path",
        "vector",  "string",   "pointer",  "thread",   "mutex",   "deadline", "context",
        "café",    "naïve",    "résumé",   "über",     "日本語",  "中文",    "😀",
    };
    // A generator of its own with a fixed seed: the word list is the same whatever seed the
    // archive has, and building it takes no draws from the caller's rng.
    std::mt19937_64 rng(42);
    for (int i = 0; i < 2000; ++i) {
      std::string s;
      // 3 to 10 letters.
      const int len = 3 + static_cast<int>(rng() % 8);
      for (int j = 0; j < len; ++j) s.push_back(static_cast<char>('a' + rng() % 26));
      w.push_back(s);
    }
    return w;
  }();
  return words;
}

// Adds pieces until the text reaches a target of 200 to 1299 bytes. The last piece is not cut, so
// the text may run past the target.
inline std::string messageText(std::mt19937_64& rng) {
  const auto& words = vocabulary();
  std::string text;
  const std::size_t target = 200 + rng() % 1100;
  while (text.size() < target) {
    // 15 of the 400 values give markup, breaks or quotes; the other 385, about 96%, give a word.
    switch (rng() % 400) {
      case 0:
      case 1:
        text.append("\n\n```go\nif err != nil && n < max {\n\treturn fmt.Errorf(\"x: %w\", err)\n}\n```\n");
        break;
      case 2: text.append(" <b>&amp;</b> "); break;
      case 3: case 4: case 5: case 6: case 7: text.append("\n\n"); break;
      case 8: case 9: case 10: case 11: text.append("\n- "); break;
      case 12: case 13: case 14: text.append(" \"quoted\" "); break;
      default:
        // No blank at the start of the text or after a piece that already ends in a blank or line
        // feed.
        if (!text.empty() && text.back() != ' ' && text.back() != '\n') text.push_back(' ');
        text.append(words[rng() % words.size()]);
        if (rng() % 12 == 0) text.append(rng() % 2 ? "." : ",");
    }
  }
  return text;
}

// The records draw from one generator in sequence, so adding, dropping or moving a draw changes
// everything generated after it.
inline archive::Store GenerateArchive(int conversations, int messages, std::uint64_t seed = 1) {
  std::mt19937_64 rng(seed);
  static const char* providers[] = {"chatgpt", "claude", "codex", "claude-code", "qwen-code", "kest", "text"};
  static const char* roles[] = {"user", "assistant", "tool", "system"};
  archive::Store store;
  store.Conversations.reserve(static_cast<std::size_t>(conversations));
  const std::int64_t base = 1700000000;  // 2023-11-14
  for (int i = 0; i < conversations; ++i) {
    archive::Conversation c;
    c.ID = hex16(rng);
    c.Provider = providers[rng() % 7];
    c.Collection = "project-" + std::to_string(rng() % 20);
    // About half the conversations get a workspace ID, of 16 + 8 = 24 hex digits.
    if (rng() % 2) c.WorkspaceID = hex16(rng) + hex16(rng).substr(0, 8);
    c.Title = std::string(CutToBytes(messageText(rng), 60));
    // Up to 30,000,000 seconds, about 347 days, after base.
    const std::int64_t start = base + static_cast<std::int64_t>(rng() % 30000000);
    c.CreatedAt = Time::FromUnix(start, static_cast<std::int64_t>(rng() % 1000000000));
    c.SourceFile = "/home/user/.codex/sessions/2024/" + hex16(rng) + ".jsonl";
    c.SourceID = hex16(rng);
    c.Messages.reserve(static_cast<std::size_t>(messages));
    std::int64_t t = start;
    for (int m = 0; m < messages; ++m) {
      // Steps of 0 to 599 seconds, so the whole seconds never go backwards within a conversation.
      t += static_cast<std::int64_t>(rng() % 600);
      archive::Message msg;
      msg.ID = hex16(rng);
      // Even positions are the user's. Of the odd ones about 7 in 8 are the assistant's, and the
      // rest are split between tool and system.
      msg.Role = roles[m % 2 == 0 ? 0 : (rng() % 8 == 0 ? 2 + rng() % 2 : 1)];
      msg.Text = messageText(rng);
      msg.CreatedAt = Time::FromUnix(t, static_cast<std::int64_t>(rng() % 1000) * 1000000);
      c.Messages.push_back(std::move(msg));
    }
    // The second of the last message, or start when there are no messages.
    c.UpdatedAt = Time::FromUnix(t);
    store.Conversations.push_back(std::move(c));
  }
  // One tombstone per full hundred conversations: 5000 give 50, 99 give none.
  for (int i = 0; i < conversations / 100; ++i) {
    store.Tombstones.push_back(archive::ConversationKey("codex", "default", "", hex16(rng)));
  }
  // Start times are drawn at random, so the conversations are not in time order until here.
  archive::SortConversations(store.Conversations);
  return store;
}

}  // namespace kest::bench
