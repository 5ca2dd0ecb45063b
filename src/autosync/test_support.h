// Helpers shared by the autosync tests: a temporary home, files with chosen times,
// environment variables set for one test.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>

#include "base/test_util.h"
#include "base/time.h"

namespace kest::autosync::testing {

inline std::string fixture(const std::string& name) {
  return std::string(KEST_SOURCE_DIR) + "/tests/fixtures/transcripts/" + name;
}

using kest::testing::TempDir;
using kest::testing::readFile;
using kest::testing::writeFile;

inline void appendFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << data;
}

// Sets the modification (and access) time to unix seconds.
inline void setMtime(const std::string& path, long long unixSeconds) {
  struct timeval tv[2];
  tv[0].tv_sec = tv[1].tv_sec = static_cast<time_t>(unixSeconds);
  tv[0].tv_usec = tv[1].tv_usec = 0;
  ::lutimes(path.c_str(), tv);
}

inline Time at(const char* rfc3339) { return *ParseRFC3339(rfc3339); }

using kest::testing::ScopedEnv;

}  // namespace kest::autosync::testing
