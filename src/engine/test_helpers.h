// Helpers shared by the engine's tests: draining a stream (the loopback tests) and
// building the blocks of a conversation.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "engine/types.h"

namespace kest::engine::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Drained {
  std::vector<Event> events;  // all of them, the final one included
  bool closed = false;        // the queue was closed after the final event
  const Event& last() const { return events.back(); }
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.Type);
    return out;
  }
  std::string error() const { return !events.empty() && last().Err ? last().Err->message() : ""; }
  int retries() const {
    int n = 0;
    for (const auto& e : events) n += e.Type == kEventRetry;
    return n;
  }
};

// Receives until the queue is closed (or 30 s pass, which fails the test) and
// checks the stream's contract: exactly one final event, last.
inline Drained drain(const EventQueue& q, std::chrono::milliseconds perEvent = 0ms) {
  Drained d;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 30s);
  while (auto ev = q->Receive(ctx)) {
    d.events.push_back(std::move(*ev));
    if (perEvent.count() > 0) std::this_thread::sleep_for(perEvent);
  }
  cancel();
  d.closed = q->Closed();
  EXPECT_TRUE(d.closed) << "the stream did not end within 30 s";
  int finals = 0;
  for (const auto& e : d.events) finals += e.Type == kEventError || e.Type == kEventDone;
  EXPECT_EQ(finals, 1);
  if (!d.events.empty()) {
    EXPECT_TRUE(d.last().Type == kEventError || d.last().Type == kEventDone) << d.last().Type;
  }
  return d;
}

// A tool call the assistant made.
inline Block toolUse(std::string id, std::string name, std::string input) {
  Block b;
  b.Type = kBlockToolUse;
  b.ID = std::move(id);
  b.Name = std::move(name);
  b.Input = std::move(input);
  return b;
}

inline std::string textOf(const Drained& d) {
  std::string s;
  for (const auto& e : d.events) {
    if (e.Type == kEventText) s += e.Text;
  }
  return s;
}

}  // namespace kest::engine::testing
