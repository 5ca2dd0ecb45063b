// Cancellation contexts: a value handed down a call chain that can be cancelled or
// carry a deadline. A child ends with its parent. Waiters either poll Err(), sleep
// with SleepFor (woken early by cancellation) or register a callback with OnDone so
// they can wait on the context together with their own events.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/error.h"

namespace kest {

// The two causes a context can end with.
inline constexpr std::string_view kContextCanceled = "context canceled";
inline constexpr std::string_view kContextDeadlineExceeded = "context deadline exceeded";

Error ContextCanceledError();
Error DeadlineExceededError();
bool IsContextCanceled(const Error& e);
bool IsDeadlineExceeded(const Error& e);

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends.
  static Context Background();

  // A child that ends when cancel() is called or the parent ends.
  static std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  // A child that also ends at the deadline ("context deadline exceeded").
  static std::pair<Context, std::function<void()>> WithDeadline(const Context& parent,
                                                                Clock::time_point deadline);
  static std::pair<Context, std::function<void()>> WithTimeout(const Context& parent,
                                                               Clock::duration timeout);

  // Empty while the context is live; the cause once it has ended.
  std::optional<Error> Err() const;
  bool Done() const { return Err().has_value(); }

  // Sleeps for d or until the context ends; returns the cause when it ended.
  std::optional<Error> SleepFor(Clock::duration d) const;
  // Blocks until the context ends and returns the cause.
  Error Wait() const;

  // Calls fn once when the context ends (at once, on this thread, if it already
  // has). The returned handle removes the callback when passed to Remove.
  using CallbackId = std::uint64_t;
  CallbackId OnDone(std::function<void()> fn) const;
  void Remove(CallbackId id) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Removes an OnDone callback when it goes out of scope.
class DoneCallback {
 public:
  DoneCallback(const Context& ctx, std::function<void()> fn) : ctx_(ctx), id_(ctx.OnDone(std::move(fn))) {}
  ~DoneCallback() { ctx_.Remove(id_); }
  DoneCallback(const DoneCallback&) = delete;
  DoneCallback& operator=(const DoneCallback&) = delete;

 private:
  Context ctx_;
  Context::CallbackId id_;
};

}  // namespace kest
