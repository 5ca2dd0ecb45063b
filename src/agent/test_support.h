// Test doubles for the run loop: a provider that plays scripted answers (and
// records every request it was sent) and a sink that records every event.
#pragma once

#include <array>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "engine/types.h"

namespace kest::agent::testing {

// One scripted reply to a Stream call.
struct Script {
  std::vector<std::string> Texts;    // "text" pieces, in order
  std::vector<engine::Block> Calls;  // tool_use blocks after the text
  std::string StopReason = "end_turn";
  engine::Usage Usage;
  std::optional<Error> Fail;         // end with this "error" instead of "done"
  bool StallUntilCancelled = false;  // after the pieces, wait for the context
  bool NoFinal = false;              // close the queue without "done" or "error"

  static Script Text(std::string text, std::string stop = "end_turn") {
    Script s;
    s.Texts = {std::move(text)};
    s.StopReason = std::move(stop);
    return s;
  }
  static Script Failure(std::string message) {
    Script s;
    s.Fail = kest::Error(std::move(message));
    return s;
  }
  static Script Stall(std::vector<std::string> texts = {}) {
    Script s;
    s.Texts = std::move(texts);
    s.StallUntilCancelled = true;
    return s;
  }
  // Calls as (id, name, input) triples.
  static Script Tools(std::vector<std::array<std::string, 3>> calls, std::string text = "") {
    Script s;
    if (!text.empty()) s.Texts = {std::move(text)};
    for (auto& c : calls) {
      engine::Block b;
      b.Type = engine::kBlockToolUse;
      b.ID = c[0];
      b.Name = c[1];
      b.Input = c[2];
      s.Calls.push_back(std::move(b));
    }
    s.StopReason = "tool_use";
    return s;
  }
};

// Plays one Script per Stream call, each on its own producer thread (joined when
// the provider goes away), and records the requests. Without a script left a
// stream ends with an error.
class ScriptedProvider : public engine::Provider {
 public:
  explicit ScriptedProvider(std::vector<Script> scripts = {}) : scripts_(scripts.begin(), scripts.end()) {}
  ~ScriptedProvider() override {
    for (auto& t : producers_) t.join();
  }

  void Add(Script s) {
    std::lock_guard lk(mu_);
    scripts_.push_back(std::move(s));
  }
  std::vector<engine::Request> Requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }

  std::string Name() const override { return "scripted:test"; }

  engine::EventQueue Stream(const Context& ctx, engine::Request req) override {
    auto queue = std::make_shared<Chan<engine::Event>>(engine::kEventQueueCapacity);
    Script script;
    {
      std::lock_guard lk(mu_);
      requests_.push_back(std::move(req));
      if (scripts_.empty()) {
        script = Script::Failure("no scripted answer left");
      } else {
        script = std::move(scripts_.front());
        scripts_.pop_front();
      }
      producers_.emplace_back([queue, ctx, script = std::move(script)] { play(*queue, ctx, script); });
    }
    return queue;
  }

 private:
  static void play(Chan<engine::Event>& q, const Context& ctx, const Script& s) {
    engine::Message msg{"assistant", {}};
    for (const std::string& t : s.Texts) {
      engine::Event ev;
      ev.Type = engine::kEventText;
      ev.Text = t;
      q.Send(ev);
      msg.Blocks.push_back(engine::TextBlock(t));
    }
    for (const engine::Block& c : s.Calls) {
      engine::Event ev;
      ev.Type = engine::kEventToolStart;
      ev.ToolID = c.ID;
      ev.ToolName = c.Name;
      q.Send(ev);
      msg.Blocks.push_back(c);
    }
    engine::Event last;
    if (s.NoFinal) {
      q.Close();
      return;
    }
    if (s.StallUntilCancelled) {
      last.Type = engine::kEventError;
      last.Err = ctx.Wait();
    } else if (s.Fail) {
      last.Type = engine::kEventError;
      last.Err = s.Fail;
    } else {
      last.Type = engine::kEventDone;
      last.Message = std::move(msg);
      last.Usage = s.Usage;
      last.StopReason = s.StopReason;
    }
    q.Send(std::move(last));
    q.Close();
  }

  mutable std::mutex mu_;
  std::deque<Script> scripts_;
  std::vector<engine::Request> requests_;
  std::vector<std::thread> producers_;
};

// Records every event; an optional hook sees each one as it arrives.
class RecordingSink {
 public:
  std::function<void(const Event&)> hook;
  std::vector<Event> events;

  EventSink sink() {
    return [this](const Event& ev) {
      events.push_back(ev);
      if (hook) hook(ev);
    };
  }
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const Event& e : events) out.push_back(e.Kind);
    return out;
  }
  std::vector<Event> ofKind(std::string_view kind) const {
    std::vector<Event> out;
    for (const Event& e : events) {
      if (e.Kind == kind) out.push_back(e);
    }
    return out;
  }
};

}  // namespace kest::agent::testing
