#include "engine/types.h"

#include <gtest/gtest.h>

#include <limits>

namespace kest::engine {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Counts come from the service: a huge one stops at INT64_MAX instead of
// wrapping, and a negative one counts as nothing.
TEST(Usage, AddAndTotalSaturate) {
  struct Case {
    const char* what;
    Usage a, b;
    Usage sum;
    int64_t total;  // of sum
  } cases[] = {
      {"plain", {10, 5, 3, 2}, {1, 2, 3, 4}, {11, 7, 6, 6}, 30},
      {"max plus max", {kMax, kMax, kMax, kMax}, {kMax, kMax, kMax, kMax}, {kMax, kMax, kMax, kMax}, kMax},
      {"max plus one", {kMax, 0, 0, 0}, {1, 1, 0, 0}, {kMax, 1, 0, 0}, kMax},
      {"just below max", {kMax - 1, 0, 0, 0}, {1, 0, 0, 0}, {kMax, 0, 0, 0}, kMax},
      {"total of fields that fit, sum that does not", {kMax / 2, kMax / 2, 0, 0}, {0, 0, 2, 0}, {kMax / 2, kMax / 2, 2, 0},
       kMax},
      {"negative added reads as 0", {10, 5, 0, 0}, {-3, -1, -7, std::numeric_limits<int64_t>::min()}, {10, 5, 0, 0}, 15},
      {"negative held reads as 0", {-2, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, 0},
  };
  for (const auto& c : cases) {
    Usage u = c.a;
    u.Add(c.b);
    EXPECT_EQ(u, c.sum) << c.what;
    EXPECT_EQ(u.Total(), c.total) << c.what;
  }
  // Total alone: negatives and overflow before any Add.
  EXPECT_EQ((Usage{-5, 3, -1, 2}).Total(), 5);
  EXPECT_EQ((Usage{kMax, kMax, 1, 1}).Total(), kMax);
}

}  // namespace
}  // namespace kest::engine
