#include "base/lazy_library.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

namespace kest {
namespace {

// The C library itself, opened a second time: its functions are the ones the
// program already calls, so each answer can be checked against theirs.
constinit LazyLibrary libc{"libc.so.6"};
KEST_LAZY_FUNCTION(libc, strlen);
KEST_LAZY_FUNCTION(libc, snprintf);  // a variable argument list

constinit LazyLibrary missing{"libkest-no-such-library.so.1"};
namespace absent {
KEST_LAZY_FUNCTION(missing, strlen);
}  // namespace absent

TEST(LazyLibraryTest, CallsGoToTheLibrary) {
  EXPECT_EQ(strlen("seven c"), 7u);

  char buffer[64];
  const int n = snprintf(buffer, sizeof buffer, "%s=%d %.1f %c", "x", 42, 2.5, 'z');
  EXPECT_EQ(std::string(buffer, n), "x=42 2.5 z");
}

TEST(LazyLibraryTest, WhatCannotBeLoadedEndsKestWithItsName) {
  const char* why = nullptr;
  EXPECT_EQ(missing.TryOpen(&why), nullptr);
  ASSERT_NE(why, nullptr);
  EXPECT_NE(std::strstr(why, "libkest-no-such-library.so.1"), nullptr) << why;

  EXPECT_EXIT(absent::strlen("x"), testing::ExitedWithCode(127),
              "kest: cannot load strlen from libkest-no-such-library.so.1: .*libkest-no-such-library");
  EXPECT_EXIT(libc.Symbol("kest_no_such_function"), testing::ExitedWithCode(127),
              "kest: cannot load kest_no_such_function from libc.so.6: .*kest_no_such_function");
}

}  // namespace
}  // namespace kest
