#include "search/parallel.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace kest::search {

unsigned workerCount() { return std::max(1u, std::thread::hardware_concurrency()); }

void parallelFor(std::size_t n, unsigned threads, const std::function<void(std::size_t)>& fn,
                 const Widening* widen) {
  if (n == 0) return;
  auto helpersFor = [n](unsigned t) { return std::min<std::size_t>(t == 0 ? 0 : t - 1, n - 1); };
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) fn(i);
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
  for (std::size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) {
    if (widen != nullptr && widen->when.load(std::memory_order_acquire)) {
      (void)grow(helpersFor(widen->threads));
      widen = nullptr;
    }
    fn(i);
  }
}

}  // namespace kest::search
