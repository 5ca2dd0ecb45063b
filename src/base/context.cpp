/*
 * Implements cancellation on shared state: copies of a Context point to one State, which ends at
 * most once. Ending stores the cause, wakes sleepers and runs the registered callbacks. A child
 * follows its parent through such a callback, and a deadline is a thread that sleeps until then
 * and ends the State.
 */
#include "base/context.h"

#include <vector>

namespace kest {

Error ContextCanceledError() { return Error(std::string(kContextCanceled), std::make_error_code(std::errc::operation_canceled)); }
Error DeadlineExceededError() { return Error(std::string(kContextDeadlineExceeded), std::make_error_code(std::errc::timed_out)); }
bool IsContextCanceled(const Error& e) { return Is(e, std::errc::operation_canceled); }
bool IsDeadlineExceeded(const Error& e) { return Is(e, std::errc::timed_out); }

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  std::optional<Clock::time_point> deadline;
  std::map<CallbackId, std::function<void()>> callbacks;
  // Starts at 1 because addCallback returns 0 for a callback it has already run, and
  // removeCallback ignores 0.
  CallbackId next_id = 1;
  // Parent registration, removed when this context ends first.
  std::shared_ptr<State> parent;
  CallbackId parent_cb = 0;
  std::jthread timer;

  ~State() {
    // The timer thread may hold the last reference; it cannot join itself.
    if (timer.joinable() && timer.get_id() == std::this_thread::get_id()) timer.detach();
  }

  // Callbacks run outside the lock; Remove waits for them so a caller that
  // removed its callback knows it is no longer running.
  bool firing = false;
  // Lets a callback remove itself: waiting for firing to clear on the thread that runs the
  // callbacks would never end.
  std::thread::id firing_thread;

  // The first cause wins. Swapping the map out under the lock makes each callback run once; the
  // first notify wakes SleepFor and Wait, the second those waiting in removeCallback.
  void End(Error cause) {
    std::map<CallbackId, std::function<void()>> fire;
    {
      std::lock_guard lk(mu);
      if (err) return;
      err = std::move(cause);
      fire.swap(callbacks);
      firing = true;
      firing_thread = std::this_thread::get_id();
    }
    cv.notify_all();
    for (auto& [id, fn] : fire) fn();
    {
      std::lock_guard lk(mu);
      firing = false;
    }
    cv.notify_all();
  }

  std::optional<Error> CurrentErr() {
    std::lock_guard lk(mu);
    return err;
  }
};

namespace {

Context::CallbackId addCallback(const std::shared_ptr<Context::State>& s, std::function<void()> fn) {
  {
    std::lock_guard lk(s->mu);
    if (!s->err) {
      auto id = s->next_id++;
      s->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  // Runs with the lock released, since fn may query this same context and the mutex is not
  // recursive.
  fn();
  return 0;
}

void removeCallback(const std::shared_ptr<Context::State>& s, Context::CallbackId id) {
  if (id == 0) return;
  std::unique_lock lk(s->mu);
  if (s->callbacks.erase(id) > 0) return;
  if (s->firing_thread != std::this_thread::get_id()) {
    s->cv.wait(lk, [&] { return !s->firing; });
  }
}

}  // namespace

Context Context::Background() {
  static const auto bg = std::make_shared<State>();
  return Context(bg);
}

std::pair<Context, std::function<void()>> Context::WithCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  s->deadline = parent.state_->deadline;
  std::weak_ptr<State> weak = s;
  s->parent = parent.state_;
  // Weak pointers keep the parent's map from owning the child or the parent itself. The child
  // takes over the parent's cause, so a time-out stays a time-out; under a parent that has already
  // ended, it starts out ended.
  s->parent_cb = addCallback(parent.state_, [weak, p = std::weak_ptr<State>(parent.state_)] {
    auto child = weak.lock();
    auto par = p.lock();
    if (child && par) {
      auto e = par->CurrentErr();
      child->End(e ? *e : ContextCanceledError());
    }
  });
  auto cancel = [s] {
    s->End(ContextCanceledError());
    if (s->parent) removeCallback(s->parent, s->parent_cb);
  };
  return {Context(s), cancel};
}

std::pair<Context, std::function<void()>> Context::WithDeadline(const Context& parent,
                                                                Clock::time_point deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  auto s = ctx.state_;
  // The earlier deadline wins: under a parent due in 5 s, asking for 10 s keeps 5 s.
  if (!s->deadline || deadline < *s->deadline) s->deadline = deadline;
  auto when = *s->deadline;
  std::weak_ptr<State> weak = s;
  // The predicate is always false, so only the deadline or a stop request ends the wait; the
  // jthread destructor requests the stop when the State is destroyed.
  s->timer = std::jthread([weak, when](std::stop_token st) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    if (!cv.wait_until(lk, st, when, [] { return false; }) && !st.stop_requested()) {
      if (auto child = weak.lock()) child->End(DeadlineExceededError());
    }
  });
  return {ctx, cancel};
}

std::pair<Context, std::function<void()>> Context::WithTimeout(const Context& parent,
                                                               Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

std::optional<Error> Context::Err() const { return state_->CurrentErr(); }

std::optional<Error> Context::SleepFor(Clock::duration d) const {
  std::unique_lock lk(state_->mu);
  // Returns empty when d passes with the context still live.
  state_->cv.wait_for(lk, d, [&] { return state_->err.has_value(); });
  return state_->err;
}

Error Context::Wait() const {
  std::unique_lock lk(state_->mu);
  state_->cv.wait(lk, [&] { return state_->err.has_value(); });
  return *state_->err;
}

Context::CallbackId Context::OnDone(std::function<void()> fn) const { return addCallback(state_, std::move(fn)); }

void Context::Remove(CallbackId id) const { removeCallback(state_, id); }

}  // namespace kest
