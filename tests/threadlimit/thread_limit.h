// Thread starts that fail once a number of them have been made, as they do under
// a limit on the user's processes (RLIMIT_NPROC, which binds no root process, so
// tests running as root cannot simply set it).
//
// thread_limit.cpp defines pthread_create itself. Linked into a test binary, or
// preloaded into a program (LD_PRELOAD), it comes before the C library's: while a
// limit is set, each start uses one up, and once none is left every start fails
// with EAGAIN, as the kernel's does. A preloaded copy takes its limit from
// kThreadStartsVariable at the program's first start; a linked one from a
// ThreadLimit.
#pragma once

namespace kest::testing {

// The environment variable a preloaded copy reads: the starts allowed.
inline constexpr const char* kThreadStartsVariable = "KEST_TEST_THREAD_STARTS";

// At most `starts` threads may be started until it goes; below 0, no limit.
class ThreadLimit {
 public:
  explicit ThreadLimit(long starts);
  ~ThreadLimit();
  ThreadLimit(const ThreadLimit&) = delete;
  ThreadLimit& operator=(const ThreadLimit&) = delete;

  // Starts asked for since it was made, successful or not.
  long asked() const;
};

}  // namespace kest::testing
