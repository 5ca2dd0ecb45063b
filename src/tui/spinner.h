// An activity indicator: frames shown in turn at a fixed rate. The spinner asks
// for its own ticks: Tick returns a command that sleeps one frame and gives a
// SpinnerTick; Update advances on its own ticks only and returns the next one.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "display/style.h"
#include "tui/program.h"

namespace kest::tui {

struct SpinnerTick {
  int id = 0;   // the spinner it belongs to
  int tag = 0;  // stale ticks (from before a restart) are ignored
};

class Spinner {
 public:
  Spinner(std::vector<std::string> frames, int framesPerSecond, display::Style style = {});

  // The command for the next tick.
  Cmd Tick() const;
  // Advances when msg is this spinner's current tick; the next tick is then
  // started through out. Other messages are ignored.
  void Update(const Msg& msg, Commands& out);
  // The current frame in the spinner's style.
  std::string View() const;

 private:
  std::vector<std::string> frames_;
  std::chrono::milliseconds interval_;
  display::Style style_;
  int id_;
  int tag_ = 0;
  std::size_t frame_ = 0;
};

}  // namespace kest::tui
