#include "base/lazy_library.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

// A function no C library has: a library "of the right name" that lacks one kest
// calls.
extern "C" int kest_lazy_test_function_libc_lacks(int);

namespace kest {
namespace {

// The C library itself, opened a second time: its functions are the ones the
// program already calls, so each answer can be checked against theirs.
constinit LazyLibrary libc{"libc.so.6"};
KEST_LAZY_FUNCTION(libc, getpid);
KEST_LAZY_FUNCTION(libc, fcntl);  // a variable argument list

// The C library as a version that lacks one of the functions declared for it.
constinit LazyLibrary olderLibc{"libc.so.6"};
namespace older {
KEST_LAZY_FUNCTION(olderLibc, getpid);
KEST_LAZY_FUNCTION(olderLibc, kest_lazy_test_function_libc_lacks);
}  // namespace older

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

// A library opens only with every function declared for it: one that lacks any
// fails as a missing one does, naming the function.
TEST(LazyLibraryTest, OpenAnswersWhetherTheLibraryAndItsFunctionsAreThere) {
  struct Case {
    LazyLibrary* library;
    const char* wantError;  // a regular expression; null: opens
  };
  static constinit LazyLibrary alsoMissing{"libkest-also-missing.so.2"};
  const Case cases[] = {
      {&libc, nullptr},
      {&missing, "^cannot load libkest-no-such-library\\.so\\.1: cannot open shared object file"},
      {&alsoMissing, "^cannot load libkest-also-missing\\.so\\.2: cannot open shared object file"},
      {&olderLibc, "^cannot load libc\\.so\\.6: .*undefined symbol: kest_lazy_test_function_libc_lacks$"},
  };
  for (const Case& c : cases) {
    // Asked again, the answer is the same: the loader is tried once.
    for (int round = 0; round < 2; ++round) {
      Status s = c.library->Open();
      if (c.wantError == nullptr) {
        EXPECT_TRUE(s.has_value()) << s.error().message();
      } else {
        ASSERT_FALSE(s.has_value()) << c.wantError;
        EXPECT_THAT(s.error().message(), testing::ContainsRegex(c.wantError));
      }
    }
  }
}

// Only a caller that skipped Open reaches a missing library through a call; kest
// then ends naming what it could not load, as the dynamic loader would have.
TEST(LazyLibraryTest, ACallThatSkippedOpenEndsKestWithTheNames) {
  EXPECT_EXIT(absent::getpid(), testing::ExitedWithCode(127),
              "kest: cannot load getpid from libkest-no-such-library.so.1: .*libkest-no-such-library");
  EXPECT_EXIT(libc.Symbol("kest_no_such_function"), testing::ExitedWithCode(127),
              "kest: cannot load kest_no_such_function from libc.so.6: .*kest_no_such_function");
  // Even a function the library has: the library did not open as declared.
  EXPECT_EXIT(older::getpid(), testing::ExitedWithCode(127),
              "kest: cannot load getpid from libc.so.6: .*kest_lazy_test_function_libc_lacks");
}

}  // namespace
}  // namespace kest
