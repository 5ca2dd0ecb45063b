/*
 * Counts heap allocations through a hook that finds its state in file-level atomics, so only one
 * HelperAllocationFailure can work at a time.
 */
#include "allocfail/alloc_fail.h"

#include <pthread.h>

#include <atomic>

#include "base/arena.h"

namespace {

std::atomic<pthread_t> owner{};
std::atomic<long> skipLeft{-1};
std::atomic<long> counted{0};
std::atomic<bool> failedOnce{false};

// True when this allocation is the one to fail.
bool failNow(std::size_t) {
  if (pthread_equal(pthread_self(), owner.load()) != 0) return false;
  counted.fetch_add(1);
  // With skip 2 the count goes 2, 1, 0, -1: the third allocation takes the 0 and fails, and later
  // ones pass. The exchange gives each count to one thread.
  for (long left = skipLeft.load(); left >= 0;) {
    if (skipLeft.compare_exchange_weak(left, left - 1)) {
      if (left != 0) return false;
      failedOnce.store(true);
      return true;
    }
  }
  return false;
}

}  // namespace

namespace kest::testing {

HelperAllocationFailure::HelperAllocationFailure(long skip) {
  counted.store(0);
  failedOnce.store(false);
  skipLeft.store(skip);
  owner.store(pthread_self());
  // Installed last, once the owner and the counts are in place.
  SetHeapFailureForTesting(failNow);
}

HelperAllocationFailure::~HelperAllocationFailure() {
  SetHeapFailureForTesting(nullptr);
  skipLeft.store(-1);
}

long HelperAllocationFailure::allocations() const { return counted.load(); }

bool HelperAllocationFailure::failed() const { return failedOnce.load(); }

}  // namespace kest::testing
