#include "base/lazy_library.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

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

TEST(LazyLibraryTest, OpenAnswersWhetherTheLibraryIsThere) {
  struct Case {
    LazyLibrary* library;
    const char* wantError;  // null: opens
  };
  static constinit LazyLibrary alsoMissing{"libkest-also-missing.so.2"};
  const Case cases[] = {
      {&libc, nullptr},
      {&missing, "cannot load libkest-no-such-library.so.1: cannot open shared object file"},
      {&alsoMissing, "cannot load libkest-also-missing.so.2: cannot open shared object file"},
  };
  for (const Case& c : cases) {
    // Asked again, the answer is the same: the loader is tried once.
    for (int round = 0; round < 2; ++round) {
      Status s = c.library->Open();
      if (c.wantError == nullptr) {
        EXPECT_TRUE(s.has_value()) << s.error().message();
      } else {
        ASSERT_FALSE(s.has_value()) << c.wantError;
        EXPECT_TRUE(s.error().message().starts_with(c.wantError)) << s.error().message();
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
}

}  // namespace
}  // namespace kest
