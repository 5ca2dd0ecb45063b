/*
 * Drives an animation by messages: each accepted tick advances the frame, changes the tag and asks
 * for one further tick.
 */
#include "tui/spinner.h"

#include <atomic>
#include <thread>

namespace kest::tui {

namespace {
std::atomic<int> nextID{1};
}

// An empty list becomes one blank, so the modulo in Update never divides by zero. Rates below 1
// count as 1; 30 gives 33 ms.
Spinner::Spinner(std::vector<std::string> frames, int framesPerSecond, display::Style style)
    : frames_(frames.empty() ? std::vector<std::string>{" "} : std::move(frames)),
      interval_(std::chrono::milliseconds(1000 / std::max(1, framesPerSecond))),
      style_(style),
      id_(nextID.fetch_add(1)) {}

Cmd Spinner::Tick() const {
  const SpinnerTick tick{id_, tag_};
  const auto interval = interval_;
  return [tick, interval]() -> Msg {
    std::this_thread::sleep_for(interval);
    return tick;
  };
}

void Spinner::Update(const Msg& msg, Commands& out) {
  const auto* t = std::any_cast<SpinnerTick>(&msg);
  if (t == nullptr || t->id != id_ || t->tag != tag_) return;
  frame_ = (frame_ + 1) % frames_.size();
  ++tag_;
  out.Run(Tick());
}

std::string Spinner::View() const { return style_.Render(frames_[frame_]); }

}  // namespace kest::tui
