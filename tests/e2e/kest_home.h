// What the process-level tests of kest share: the built binary, a temporary home
// that stands in for the user's, and the environment a user's shell would give.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/test_util.h"
#include "e2e/process.h"

namespace kest::e2e {

// The kest binary under test (KEST_BINARY, made absolute); empty when the variable
// is unset, as it is outside ctest.
std::string KestBinary();

// A temporary directory used as HOME, removed with everything in it.
class KestHome {
 public:
  const std::string& path() const { return dir_.path(); }
  std::string file(const std::string& name) const { return dir_.file(name); }

  // HOME, a plain PATH and a UTF-8 locale, then extra.
  std::vector<std::string> env(const std::vector<std::string>& extra = {}) const;

  // Runs kest with args and this environment to its end.
  ProcessResult kest(std::vector<std::string> args, std::string_view input = {},
                     const std::vector<std::string>& extraEnv = {}) const;

 private:
  testing::TempDir dir_;
};

// Writes an archive of about megabytes MiB at path (conversations of "filler"
// text in project "bulk"), so that loading and saving it takes a while.
void WriteLargeArchive(const std::string& path, int megabytes);

// Writes an archive of `conversations` conversations of varied words (about 8 KB
// each, project "wordy", titled "wordy <n>", every message starting "wordy"), so
// that its index takes tens of megabytes beside the parsed archive.
void WriteWordyArchive(const std::string& path, int conversations);

// Waits until path exists (true) or limit passes (false).
bool WaitForFile(const std::string& path, std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace kest::e2e
