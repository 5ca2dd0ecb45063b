// Helpers shared by the archive package's tests.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "archive/store.h"
#include "base/test_util.h"

namespace kest::archive::testing {

using kest::testing::TempDir;
using kest::testing::readFile;
using kest::testing::writeFile;

// The result is dereferenced without a check, so pass only valid RFC 3339 text.
inline Time at(const char* rfc3339) { return *ParseRFC3339(rfc3339); }

// Records equal including the offsets of their times (Time's == compares instants).
inline bool sameTime(const Time& a, const Time& b) {
  // 00:00Z and 02:00+02:00 are the same instant, yet differ here.
  return a == b && a.Offset() == b.Offset();
}
inline bool sameStore(const Store& a, const Store& b) {
  // Must come first: it establishes that the conversation and message lists have equal lengths,
  // which the indexed loops below rely on when they read from b.
  if (!(a == b)) return false;
  for (std::size_t i = 0; i < a.Conversations.size(); ++i) {
    const Conversation& x = a.Conversations[i];
    const Conversation& y = b.Conversations[i];
    if (!sameTime(x.CreatedAt, y.CreatedAt) || !sameTime(x.UpdatedAt, y.UpdatedAt)) return false;
    for (std::size_t j = 0; j < x.Messages.size(); ++j) {
      if (!sameTime(x.Messages[j].CreatedAt, y.Messages[j].CreatedAt)) return false;
    }
  }
  return true;
}

}  // namespace kest::archive::testing
