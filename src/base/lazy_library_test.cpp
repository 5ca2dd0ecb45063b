#include "base/lazy_library.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

namespace kest {
namespace {

// The C library itself, opened a second time: its functions are the ones the
// program already calls, so each answer can be checked against theirs.
constinit LazyLibrary libc{"libc.so.6"};
KEST_LAZY_FUNCTION(libc, getpid);
KEST_LAZY_FUNCTION(libc, fcntl);  // a variable argument list

constinit LazyLibrary missing{"libkest-no-such-library.so.1"};
namespace absent {
KEST_LAZY_FUNCTION(missing, getpid);
}  // namespace absent

TEST(LazyLibraryTest, CallsGoToTheLibrary) {
  EXPECT_EQ(getpid(), ::getpid());

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_EQ(fcntl(fds[0], F_GETFD), 0);
  EXPECT_EQ(fcntl(fds[0], F_SETFD, FD_CLOEXEC), 0);
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), FD_CLOEXEC) << "the extra argument reached the call";
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(LazyLibraryTest, WhatCannotBeLoadedEndsKestWithItsName) {
  const char* why = nullptr;
  EXPECT_EQ(missing.TryOpen(&why), nullptr);
  ASSERT_NE(why, nullptr);
  EXPECT_NE(std::strstr(why, "libkest-no-such-library.so.1"), nullptr) << why;

  EXPECT_EXIT(absent::getpid(), testing::ExitedWithCode(127),
              "kest: cannot load getpid from libkest-no-such-library.so.1: .*libkest-no-such-library");
  EXPECT_EXIT(libc.Symbol("kest_no_such_function"), testing::ExitedWithCode(127),
              "kest: cannot load kest_no_such_function from libc.so.6: .*kest_no_such_function");
}

}  // namespace
}  // namespace kest
