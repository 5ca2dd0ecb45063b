// Allocations that fail on demand on helper threads, as they do under a limit on
// the address space (RLIMIT_AS), which a test binary cannot set on itself without
// starving everything else it runs.
//
// While a HelperAllocationFailure lives, one chosen allocation that the program's
// operator new takes from the heap on a thread other than the one that made it
// fails as it does when malloc finds no memory (std::bad_alloc); every other
// allocation succeeds.
#pragma once

namespace kest::testing {

class HelperAllocationFailure {
 public:
  // The allocation after the first `skip` ones on helper threads fails; below 0,
  // none fails (the helpers' allocations are only counted).
  explicit HelperAllocationFailure(long skip);
  ~HelperAllocationFailure();
  HelperAllocationFailure(const HelperAllocationFailure&) = delete;
  HelperAllocationFailure& operator=(const HelperAllocationFailure&) = delete;

  // Allocations made on helper threads so far, the failed one included.
  long allocations() const;
  // Whether the chosen allocation has been made (and failed).
  bool failed() const;
};

}  // namespace kest::testing
