/*
 * Counts thread starts and refuses them once a shared atomic allowance runs out, passing the
 * others to the next pthread_create in the library search order. ThreadLimit sets and clears that
 * same process-wide allowance.
 */
#include "threadlimit/thread_limit.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace {

// Starts still allowed; below 0, no limit.
std::atomic<long> startsLeft{-1};
// Starts asked for, successful or not, since the last reset.
std::atomic<long> startsAsked{0};

void takeLimitFromEnvironment() {
  static const bool taken = [] {
    if (const char* v = std::getenv(kest::testing::kThreadStartsVariable); v != nullptr && *v != '\0') {
      startsLeft.store(std::strtol(v, nullptr, 10));
    }
    return true;
  }();
  (void)taken;
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
  takeLimitFromEnvironment();
  startsAsked.fetch_add(1);
  // A failed exchange reloads left, so racing threads can't take the count below 0, which would
  // lift the limit. From 2, two starts pass and the third gets EAGAIN.
  for (long left = startsLeft.load(); left >= 0;) {
    if (left == 0) return EAGAIN;
    if (startsLeft.compare_exchange_weak(left, left - 1)) break;
  }
  return real(thread, attr, start, arg);
}

namespace kest::testing {

ThreadLimit::ThreadLimit(long starts) {
  // Uses up the one-time environment read first; otherwise the next start could overwrite this
  // limit.
  takeLimitFromEnvironment();
  startsAsked.store(0);
  startsLeft.store(starts);
}

// Lifts any limit, including one from the environment, rather than restoring the previous value.
ThreadLimit::~ThreadLimit() { startsLeft.store(-1); }

long ThreadLimit::asked() const { return startsAsked.load(); }

}  // namespace kest::testing
