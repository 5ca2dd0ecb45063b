// A bounded, closable queue between threads. A producer closes it after its last
// item; consumers receive until it reports closed. Send and Receive block, and give
// up when the context passed to them ends.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace kest {

template <typename T>
class Chan {
 public:
  explicit Chan(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Blocks while the queue is full. False when the channel is closed or the context
  // ended before the item was queued.
  bool Send(T value, const Context& ctx = Context::Background()) {
    // Most sends find room: queue without touching the context, whose done
    // callback costs a registration (and an allocation) each time.
    {
      std::lock_guard lk(mu_);
      if (closed_) return false;
      if (items_.size() < capacity_) {
        pushLocked(std::move(value));
        return true;
      }
    }
    DoneCallback wake(ctx, [this] { wakeAll(); });
    std::unique_lock lk(mu_);
    ++sendWaiters_;
    notFull_.wait(lk, [&] { return closed_ || items_.size() < capacity_ || ctx.Done(); });
    --sendWaiters_;
    if (closed_ || items_.size() >= capacity_) return false;
    pushLocked(std::move(value));
    return true;
  }

  // Queues the items of [first, last) in order, as Send would one by one, but the
  // items that find room are queued under one lock with one wake-up of a sleeping
  // receiver. Returns how many were queued (fewer when the channel closed or the
  // context ended first).
  template <typename It>
  std::size_t SendAll(It first, It last, const Context& ctx = Context::Background()) {
    std::size_t sent = 0;
    {
      std::lock_guard lk(mu_);
      if (closed_) return 0;
      while (first != last && items_.size() < capacity_) {
        items_.push_back(std::move(*first));
        ++first;
        ++sent;
      }
      if (sent > 0 && recvWaiters_ > 0) {
        if (sent == 1) {
          notEmpty_.notify_one();
        } else {
          notEmpty_.notify_all();
        }
      }
    }
    for (; first != last; ++first) {
      if (!Send(std::move(*first), ctx)) break;
      ++sent;
    }
    return sent;
  }

  // Queues without blocking; false when full or closed.
  bool TrySend(T value) {
    std::lock_guard lk(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    pushLocked(std::move(value));
    return true;
  }

  // Blocks until an item arrives. Empty once the channel is closed and drained, or
  // when the context ends first.
  std::optional<T> Receive(const Context& ctx = Context::Background()) {
    {
      std::lock_guard lk(mu_);
      if (!items_.empty()) return popLocked();
      if (closed_) return std::nullopt;
    }
    DoneCallback wake(ctx, [this] { wakeAll(); });
    std::unique_lock lk(mu_);
    ++recvWaiters_;
    notEmpty_.wait(lk, [&] { return closed_ || !items_.empty() || ctx.Done(); });
    --recvWaiters_;
    if (items_.empty()) return std::nullopt;
    return popLocked();
  }

  std::optional<T> TryReceive() {
    std::lock_guard lk(mu_);
    if (items_.empty()) return std::nullopt;
    return popLocked();
  }

  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    notFull_.notify_all();
    notEmpty_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_ && items_.empty();
  }

  std::size_t Size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }

 private:
  // Notifications are made under the lock: a receiver may destroy the channel as
  // soon as it holds its item, and the condition variable must still be alive.
  // Waiter counts skip the wake-up system call when nobody sleeps.
  void pushLocked(T value) {
    items_.push_back(std::move(value));
    if (recvWaiters_ > 0) notEmpty_.notify_one();
  }

  T popLocked() {
    T v = std::move(items_.front());
    items_.pop_front();
    if (sendWaiters_ > 0) notFull_.notify_one();
    return v;
  }

  void wakeAll() {
    std::lock_guard lk(mu_);
    notFull_.notify_all();
    notEmpty_.notify_all();
  }

  mutable std::mutex mu_;
  std::condition_variable notFull_;
  std::condition_variable notEmpty_;
  std::deque<T> items_;
  std::size_t capacity_;
  std::size_t sendWaiters_ = 0;
  std::size_t recvWaiters_ = 0;
  bool closed_ = false;
};

}  // namespace kest
