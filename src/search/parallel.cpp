#include "search/parallel.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

#include "base/first_exception.h"

namespace kest::search {

unsigned workerCount() { return std::max(1u, std::thread::hardware_concurrency()); }

void parallelFor(std::size_t n, unsigned threads, const std::function<void(std::size_t)>& fn,
                 const Widening* widen) {
  if (n == 0) return;
  auto helpersFor = [n](unsigned t) { return std::min<std::size_t>(t == 0 ? 0 : t - 1, n - 1); };
  std::atomic<std::size_t> next{0};
  // Once a call throws (an allocation that failed), no thread takes another index,
  // and the exception leaves parallelFor on the calling thread once all are back.
  FirstException failure;
  auto take = [&] { return failure.Failed() ? n : next.fetch_add(1); };
  auto work = [&] {
    failure.Catch([&] {
      for (std::size_t i = take(); i < n; i = take()) fn(i);
    });
  };
  std::vector<std::jthread> pool;
  pool.reserve(helpersFor(std::max(threads, widen != nullptr ? widen->threads : 0u)));
  // Starts helpers up to `wanted`; false when the system refuses one.
  auto grow = [&](std::size_t wanted) {
    try {
      while (pool.size() < wanted) pool.emplace_back(work);
    } catch (const std::system_error&) {
      // The helpers started so far, if any, share the work with this thread.
      return false;
    }
    return true;
  };
  if (!grow(helpersFor(threads))) widen = nullptr;
  failure.Catch([&] {
    for (std::size_t i = take(); i < n; i = take()) {
      if (widen != nullptr && widen->when.load(std::memory_order_acquire)) {
        (void)grow(helpersFor(widen->threads));
        widen = nullptr;
      }
      fn(i);
    }
  });
  pool.clear();  // joins
  failure.Rethrow();
}

}  // namespace kest::search
