// The threads that run a program's commands. A command may block as long as it
// likes (a receive on a queue, a timer): when every thread is busy a new one
// starts, so one slow command never holds up another. The threads are detached,
// so the program can end while commands still block; they finish on their own
// and their results go nowhere (Close drops what has not started).
#pragma once

#include <functional>
#include <memory>

namespace kest::tui {

class CommandPool {
 public:
  CommandPool();
  ~CommandPool();  // closes
  CommandPool(const CommandPool&) = delete;
  CommandPool& operator=(const CommandPool&) = delete;

  // Runs task on an idle thread, or on a new one when none is idle.
  void Submit(std::function<void()> task);
  // No more tasks start; queued ones are dropped, running ones finish.
  void Close();

 private:
  struct State;
  static void work(std::shared_ptr<State> s);
  std::shared_ptr<State> state_;
};

}  // namespace kest::tui
