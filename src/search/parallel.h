// Spreading whole-archive work (tokenizing, signatures, cache decoding) over the
// machine's cores. Small jobs run on the calling thread alone.
#pragma once

#include <cstddef>
#include <functional>

namespace kest::search {

// The number of threads worth using: the hardware's count, at least 1.
unsigned workerCount();

// Calls fn(i) for every i in [0, n) on up to `threads` threads, the calling thread
// among them, and returns when all calls are done. Indices are handed out in
// ascending order, one at a time.
void parallelFor(std::size_t n, unsigned threads, const std::function<void(std::size_t)>& fn);

}  // namespace kest::search
